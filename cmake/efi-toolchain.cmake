# Cross build of the UEFI application: clang for the PE32+ x86-64 target,
# linked by lld-link as an EFI application.  Nothing of a C runtime is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(NIMB_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE "${NIMB_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE "${NIMB_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
