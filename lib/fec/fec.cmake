# Codec sources. Kernels for one instruction set live in files of their own
# and get that set's compile flags here; the rest is portable. Included from
# lib/, so source properties set here apply to the library's targets.
set(JALT_FEC_DIR ${CMAKE_CURRENT_LIST_DIR})
set(JALT_FEC_SOURCES
  ${JALT_FEC_DIR}/gf.cpp
  ${JALT_FEC_DIR}/codec.cpp
  ${JALT_FEC_DIR}/kernels_portable.cpp)
# The kernels alone depend on nothing else of the library.
set(JALT_FEC_KERNEL_SOURCES ${JALT_FEC_DIR}/kernels_portable.cpp)
set(JALT_FEC_KERNEL_DEFINITIONS "")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(JALT_FEC_X86_KERNELS ${JALT_FEC_DIR}/kernels_avx2.cpp
    ${JALT_FEC_DIR}/kernels_avx2_gfni.cpp ${JALT_FEC_DIR}/kernels_avx512_gfni.cpp)
  list(APPEND JALT_FEC_SOURCES ${JALT_FEC_X86_KERNELS})
  list(APPEND JALT_FEC_KERNEL_SOURCES ${JALT_FEC_X86_KERNELS})
  set(JALT_FEC_KERNEL_DEFINITIONS JALT_FEC_AVX2=1)
  set_source_files_properties(${JALT_FEC_DIR}/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${JALT_FEC_DIR}/kernels_avx2_gfni.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mgfni")
  set_source_files_properties(${JALT_FEC_DIR}/kernels_avx512_gfni.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vbmi;-mgfni")
  # The dispatcher references the x86 kernel sets only when they are built.
  set_source_files_properties(${JALT_FEC_DIR}/codec.cpp ${JALT_FEC_DIR}/kernels_avx2.cpp
    ${JALT_FEC_DIR}/kernels_avx2_gfni.cpp ${JALT_FEC_DIR}/kernels_avx512_gfni.cpp
    PROPERTIES COMPILE_DEFINITIONS JALT_FEC_AVX2=1)
endif()
