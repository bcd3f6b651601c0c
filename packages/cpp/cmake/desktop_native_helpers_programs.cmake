# desktop_native_helpers_copy_programs(<target> [ARCH x64|arm64]): after each build of <target>,
# copies tarvel_foreground.exe and zol_ptt_hook.exe next to its executable, where the library
# looks for them by default. ARCH defaults to the target system's processor.
include_guard(GLOBAL)

function(desktop_native_helpers_copy_programs target)
  cmake_parse_arguments(PARSE_ARGV 1 _dnh "" "ARCH" "")
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "desktop_native_helpers_copy_programs: ${target} is not a target")
  endif()
  set(arch "${_dnh_ARCH}")
  if(NOT arch)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64|AARCH64)$" OR CMAKE_CXX_COMPILER_ARCHITECTURE_ID STREQUAL "ARM64")
      set(arch arm64)
    else()
      set(arch x64)
    endif()
  endif()
  if(NOT arch MATCHES "^(x64|arm64)$")
    message(FATAL_ERROR "desktop_native_helpers_copy_programs: ARCH is x64 or arm64, not ${arch}")
  endif()
  set(dir "${DESKTOP_NATIVE_HELPERS_PROGRAMS_DIR}/${arch}")
  foreach(program tarvel_foreground.exe zol_ptt_hook.exe)
    if(NOT EXISTS "${dir}/${program}")
      message(FATAL_ERROR "desktop_native_helpers_copy_programs: ${dir}/${program} is missing; set DESKTOP_NATIVE_HELPERS_PROGRAMS_DIR to the folder with x64/ and arm64/")
    endif()
  endforeach()
  add_custom_command(TARGET "${target}" POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${dir}/tarvel_foreground.exe" "${dir}/zol_ptt_hook.exe"
      "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()
