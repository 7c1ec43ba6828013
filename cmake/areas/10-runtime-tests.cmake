ostra_test(runtime SOURCES runtime/*.cpp DEPS ostra_core)
