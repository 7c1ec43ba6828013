// Detection: one object found by a detector (class, score, box), the record shared by the
// detector runner, the detection crops and the object-detection module.
// A plain value: copy it freely; no thread rules beyond those of any value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace ostra::detect {

struct Detection {
  // The model's label: a 0-based index into the COCO-80 table for a COCO model.
  int cls_id = 0;
  // The table's name for cls_id, or its decimal text when cls_id is outside the table.
  std::string cls_name;
  double conf = 0.0;
  // x1, y1, x2, y2 in pixels of the detector's input image, fractions dropped toward zero and
  // not clamped to the image: the box may reach outside it.
  std::array<int, 4> xyxy{0, 0, 0, 0};
  // A rotated box as the (x, y) pairs of its four corners (eight values), or none. Held as a
  // vector so that a malformed box reaches the crop, which refuses it with a clear error.
  std::optional<std::vector<double>> obb;

  friend bool operator==(const Detection&, const Detection&) = default;
};

}  // namespace ostra::detect
