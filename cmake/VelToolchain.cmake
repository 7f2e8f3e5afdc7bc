# Warnings, sanitizers and the linker for every target of the project.

add_library(vel_options INTERFACE)
target_compile_options(vel_options INTERFACE -Wall -Wextra)
if(VEL_WERROR)
  target_compile_options(vel_options INTERFACE -Werror)
endif()

if(VEL_SANITIZE)
  set(_vel_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(vel_options INTERFACE ${_vel_san})
  target_link_options(vel_options INTERFACE ${_vel_san})
endif()

# mold links much faster than ld.bfd; fall back silently when it is absent.
find_program(VEL_MOLD mold)
if(VEL_MOLD)
  target_link_options(vel_options INTERFACE -fuse-ld=mold)
endif()
