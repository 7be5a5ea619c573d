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
# Without -L: the target programs load the multiarch libc (libc6:armhf, the
# one the armhf ICU and json-c packages go with) through
# /lib/ld-linux-armhf.so.3. The cross toolchain's own libc under
# /usr/arm-linux-gnueabihf may be of another build; its loader with the
# multiarch libc.so.6 crashes in every fork() child.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
