list(APPEND VELGOR_SOURCES hwparams/params.cpp)
list(APPEND VELGOR_SOURCES hwparams/negotiate.cpp)
