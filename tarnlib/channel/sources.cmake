list(APPEND VELGOR_SOURCES channel/channel.cpp)
