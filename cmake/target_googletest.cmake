# GoogleTest for the target of a cross build. No package of it exists for the target, so Debian's
# copy of its source is built once, at configure time, with this build's toolchain and installed
# into the build tree; find_package then finds it there like any installed GoogleTest.
set(QL502_GOOGLETEST_SOURCE /usr/src/googletest
    CACHE PATH "GoogleTest's source, built for the target of a cross build (Debian's libgtest-dev)")
set(gtest_prefix ${CMAKE_BINARY_DIR}/target-googletest)
if(NOT EXISTS ${gtest_prefix}/lib/cmake/GTest/GTestConfig.cmake)
  if(NOT EXISTS ${QL502_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source at ${QL502_GOOGLETEST_SOURCE}: install libgtest-dev "
                        "or set QL502_GOOGLETEST_SOURCE")
  endif()
  message(STATUS "Building GoogleTest for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  foreach(step configure build)
    if(step STREQUAL "configure")
      set(command ${CMAKE_COMMAND} -S ${QL502_GOOGLETEST_SOURCE} -B ${gtest_prefix}-build
                  -G ${CMAKE_GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
                  -DQL502_MINGW_ARCH=${QL502_MINGW_ARCH} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
                  -DCMAKE_INSTALL_PREFIX=${gtest_prefix})
    else()
      set(command ${CMAKE_COMMAND} --build ${gtest_prefix}-build --target install --parallel 4)
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Building GoogleTest for the target failed (${step}):\n${output}")
    endif()
  endforeach()
endif()
set(GTest_DIR ${gtest_prefix}/lib/cmake/GTest CACHE PATH "" FORCE)
