# Cross build for 64-bit ARM Linux with Debian's cross compiler and arm64 multiarch packages
# (scripts/test-aarch64 installs both). Test programs run under qemu-user through
# CMAKE_CROSSCOMPILING_EMULATOR, set by the aarch64 preset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries from the arm64 packages only; programs (pkg-config, python3) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The host's pkg-config, reading the arm64 .pc files instead of the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The aarch64 preset runs programs with the cross package's loader (-L /usr/aarch64-linux-gnu)
# and, through LD_LIBRARY_PATH, its libc too: the arm64 development packages bring a multiarch
# libc of another build, and that loader with that libc hangs in the first pthread_create.
