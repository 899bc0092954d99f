# Codec sources. Kernels for one instruction set live in files of their own
# and get that set's compile flags here; the rest is portable.
file(GLOB JALT_FEC_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
