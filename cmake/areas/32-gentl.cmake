# GenICam groundwork: GenTL producer discovery, the producer stderr filter, pixel-format conversion.
ostra_area(gentl SOURCES io/camera/gentl/*.cpp DEPS ostra_io PkgConfig::PCRE2 ${OpenCV_LIBS})
ostra_test(gentl SOURCES io/gentl/*.cpp DEPS ostra_gentl)
