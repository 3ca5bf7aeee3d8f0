list(APPEND VELGOR_SOURCES formats/format.cpp)
