ostra_test(io_trigger_sink SOURCES io/trigger/*.cpp io/sink/*.cpp DEPS ostra_io)
