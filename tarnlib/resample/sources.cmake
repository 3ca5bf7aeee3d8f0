list(APPEND VELGOR_SOURCES resample/resample.cpp resample/kernel_sse2.cpp resample/kernel_avx2.cpp)
