# `cmake --install`, component "config": makes the daemon's configuration from the sample only
# when there is none. An existing configuration, edited or not, is left as it is; a new one is
# mode 0600, for it will hold the authority key and the FTP password. The package's postinst
# does the same. APPMETERD_CONFIG_FILE and APPMETERD_SAMPLE are set by the line before.
# file(INSTALL) puts DESTDIR in front of the destination itself.
set(config "$ENV{DESTDIR}${APPMETERD_CONFIG_FILE}")
if(EXISTS "${config}")
  message(STATUS "Kept: ${config} (an existing configuration is never replaced)")
else()
  cmake_path(GET APPMETERD_CONFIG_FILE PARENT_PATH config_dir)
  cmake_path(GET APPMETERD_CONFIG_FILE FILENAME config_name)
  file(INSTALL DESTINATION "${config_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       RENAME "${config_name}" FILES "${APPMETERD_SAMPLE}")
endif()
