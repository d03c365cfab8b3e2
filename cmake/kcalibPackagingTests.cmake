# Tests of the package as a consumer meets it (included from tests/CMakeLists.txt).

# libkcalib.so exports the public API and nothing else.
add_test(NAME Packaging.ExportedSymbols
         COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:kcalib>)

# Install the built tree into a scratch prefix, move it, and build and run a consumer
# against it through find_package and through pkg-config. Sanitizer builds are left out:
# their libraries need the sanitizer runtime loaded first, which a plain consumer lacks.
if(NOT KCALIB_SANITIZE AND NOT KCALIB_TSAN AND NOT KCALIB_BUILD_FUZZ)
  add_test(NAME Packaging.InstallAndConsume
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/install-test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/install-test
                   ${CMAKE_CXX_COMPILER})
  set_tests_properties(Packaging.InstallAndConsume PROPERTIES TIMEOUT 600)
endif()

if(KCALIB_FORMAT_CHECK)
  find_program(KCALIB_CLANG_FORMAT NAMES clang-format clang-format-14 REQUIRED)
  add_test(NAME Packaging.Format
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-format.sh ${KCALIB_CLANG_FORMAT}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endif()
