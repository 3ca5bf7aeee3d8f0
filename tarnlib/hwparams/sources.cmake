list(APPEND VELGOR_SOURCES hwparams/params.cpp)
