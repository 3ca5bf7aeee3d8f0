list(APPEND VELGOR_SOURCES routing/routing.cpp)
