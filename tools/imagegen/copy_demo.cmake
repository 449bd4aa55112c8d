# Copies the sample files under SOURCE (settings, flash list, PARA/, TMC/ ...) into DEST,
# keeping their folders. A missing SOURCE copies nothing.
if(IS_DIRECTORY "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${DEST}")
endif()
