list(APPEND VELGOR_SOURCES pcm/lifecycle.cpp pcm/transfer.cpp)
