# Compiles through ccache when it is installed (ZUV41_CCACHE, on by default),
# unless a compiler launcher was already chosen. The precompiled headers need
# ccache's sloppiness for them; it is set here, through the environment, so
# that the cache hits on a machine with no ccache configuration. CCACHE_DISABLE=1
# in the environment still turns the cache off for one build.
option(ZUV41_CCACHE "Compile through ccache when it is installed" ON)
if(ZUV41_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ZUV41_CCACHE_PROGRAM ccache)
  if(ZUV41_CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${ZUV41_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    message(STATUS "Compiling through ${ZUV41_CCACHE_PROGRAM}")
  endif()
endif()
