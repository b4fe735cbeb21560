# Cross toolchain for the manylinux wheels: Zig's clang for a target triple that names glibc
# 2.17 (KORVEL_ZIG_TARGET), through the wrappers that packaging/build_wheel.sh writes into
# KORVEL_ZIG_TOOLS. Zig links its own libc++ statically, so the extension needs only the C
# library. Read again by every try_compile, hence the environment rather than cache variables.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{KORVEL_WHEEL_ARCH})
set(CMAKE_C_COMPILER $ENV{KORVEL_ZIG_TOOLS}/cc)
set(CMAKE_CXX_COMPILER $ENV{KORVEL_ZIG_TOOLS}/c++)
set(CMAKE_AR $ENV{KORVEL_ZIG_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB $ENV{KORVEL_ZIG_TOOLS}/ranlib CACHE FILEPATH "")
# The extension exports its init function alone: the C++ runtime and the bundled libraries
# linked into it stay private, so they neither clash with nor bind to copies loaded by other
# extensions in the same process. No symbol table either, which halves the file.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/extension.map -s")
