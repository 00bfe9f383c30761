# Copies SOURCE to TARGET unless TARGET exists: the operator's edits are never overwritten.
if(NOT EXISTS "${TARGET}")
  get_filename_component(_dir "${TARGET}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${SOURCE}" "${TARGET}")
  message(STATUS "Placed ${TARGET}")
endif()
