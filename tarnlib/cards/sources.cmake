# load.cpp (the load-time constructor) is built into the shared library only.
list(APPEND VELGOR_SOURCES cards/startup.cpp cards/cards.cpp cards/family.cpp)
