# The composition layer: names every built-in module (and the weights files each needs) and
# links every area.
ostra_area(app SOURCES inspection/builtin.cpp inspection/module_weights.cpp DEPS ostra_core ostra_inspection ostra_crane)
