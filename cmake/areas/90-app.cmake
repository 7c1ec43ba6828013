# The composition layer: names every built-in module and links every area.
ostra_area(app SOURCES inspection/builtin.cpp DEPS ostra_core ostra_inspection ostra_crane)
