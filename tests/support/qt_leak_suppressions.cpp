// Linked into the test programs that drive windows: the font configuration library that Qt loads
// to lay out text keeps a few allocations until the process ends. They are not ours; the leak
// checker of the sanitizer build skips them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
