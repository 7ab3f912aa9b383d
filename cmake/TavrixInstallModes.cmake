# Gives an installed folder the modes a package ships: folders 0755, files 0755 when their owner
# may run them, else 0644. Included at install time with TAVRIX_MODES_DIR set; also runs as a
# script: cmake -DTAVRIX_MODES_DIR=<folder> -P TavrixInstallModes.cmake
#
# find does not follow links (-type f and -type d skip them), and links are left as they are:
# changing a link's mode would change whatever it points to.
if(NOT TAVRIX_MODES_DIR OR NOT IS_DIRECTORY "${TAVRIX_MODES_DIR}")
  message(FATAL_ERROR "TavrixInstallModes: no folder ${TAVRIX_MODES_DIR}")
endif()
foreach(rule "-type;d;-exec;chmod;0755" "-type;f;-perm;-u+x;-exec;chmod;0755" "-type;f;!;-perm;-u+x;-exec;chmod;0644")
  execute_process(COMMAND find "${TAVRIX_MODES_DIR}" ${rule} {} +
                  RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "TavrixInstallModes: ${TAVRIX_MODES_DIR}: ${error}")
  endif()
endforeach()
