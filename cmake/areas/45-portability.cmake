# Product bundles: a taught product packed into one verified zip file, read back without
# unpacking, and imported safely on another PC.
ostra_area(portability SOURCES portability.cpp DEPS ostra_core ostra_weights)
ostra_test(portability SOURCES portability/*.cpp DEPS ostra_portability)
