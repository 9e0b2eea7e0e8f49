add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(QORVEL_WERROR)
  add_compile_options(-Werror)
endif()
if(QORVEL_M32)
  # SSE2 arithmetic so that float rounding matches the 64-bit build.
  # -m32 itself comes from the preset's CMAKE_<LANG>_FLAGS so that compiler
  # detection already sees the 32-bit target.
  add_compile_options(-msse2 -mfpmath=sse)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
if(QORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
