# Result store, product store and ROI: the per-product result history with its NG/ERROR images,
# the backward line reader behind its queries, the product definitions (which modules exist is
# handed in from the inspection layer above), and the ROI crop and zone map.
ostra_area(management
  SOURCES management/result_log.cpp management/reversed_lines.cpp management/roi.cpp management/product.cpp
  DEPS ostra_core)
ostra_test(management SOURCES management/*.cpp DEPS ostra_management)
