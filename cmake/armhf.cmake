# Cross-build for the appliance: 32-bit ARM, EABI hard-float.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Run the tests against the multiarch runtime (libc6:armhf, libstdc++6:armhf,
# pulled in by the :armhf development packages) as a whole. With
# "-L /usr/arm-linux-gnueabihf" the cross toolchain's dynamic loader would load
# the multiarch libc, a different build, and every fork() child would crash
# (SIGSEGV in the child's after-fork thread-list reset).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
