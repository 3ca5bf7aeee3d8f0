list(APPEND VELGOR_SOURCES mixer/controls.cpp mixer/values.cpp)
