#!/usr/bin/python3
"""Writes small ONNX stand-ins of the DINOv2 backbone for the tests and the benchmark.

Every model takes `pixel_values` (1, 3, S, S) with S free and returns the hidden states of all
layers as (L, 1, P, C): a stride-14 convolution whose channel k averages input channel k over
the patch (channel 3 averages all three), behind five leading tokens (class + four registers)
of value 1000, with layer l equal to (l + 1) times the embedding. So a test can compute the
expected features by hand: they expose R/G/B order, the /255 scaling, mean/std, the token
slice and the layer selection.

With --dfine it writes stand-ins of the D-FINE detector instead, with the real interface
(inputs "images" (1, 3, 640, 640) then "orig_target_sizes" (1, 2) int64, width first; outputs
labels, boxes, scores by position):
  dfine_a.onnx (also as dfine_m_coco.onnx): three queries; scores = the mean of each input
      plane (R, G, B order and the /255 show), box q = (q, q, width, height), labels 0, 1, 2
  dfine_b.onnx: constant scores 0.25, the float32 just below 0.25, 1.0; every box
      (-0.7, 12.9, -3.2, 10000.5); labels 80, -1, 62
  dfine_c.onnx: dfine_a with "images" declared float16
  dfine_d.onnx: dfine_a with two outputs only (labels, boxes)
  dfine_e.onnx: scores 0.9, 0.95, 0.0, 1.0 over a NaN box, a box reaching 1e20, an all-NaN
      box and label 2**40
  dfine_f.onnx: four labels but three boxes and scores
  dfine_damaged.onnx: not a model

With --crane it writes stand-ins of the CRANE model contract (see
src/ostra/inspection/modules/crane/runner.h): input "pixel_values" (1, 3, S, S), S free; a
stride-84 convolution whose channel k averages input plane k (R, G, B) over its patch, so 336
pixels give a 4 x 4 grid (N = 16, C = 3); outputs
  zs_map (1, 4, 4): the patches' R plane un-normalised back to red / 255;
  zs_score (1,): the mean of zs_map;
  patch_tokens (2, 1, 16, 3): the patch vectors, layer 1 twice layer 0;
  cls (1, 3): the mean patch vector.
  crane_cranep_visa.onnx: that model
  crane_nocls_visa.onnx: without the cls output
  crane_n10_visa.onnx: patch_tokens a constant (2, 1, 10, 3)
  crane_s224_visa.onnx: pixel_values declared (1, 3, 224, 224)
  crane_damaged_visa.onnx: not a model
With --crane-bench: crane_bench_visa.onnx, 336 pixels to 576 patches x 1,024 features in two
layers with real compute.

usage: make_test_models.py OUT_DIR          the test models
       make_test_models.py OUT_DIR --bench  a stand-in with DINOv2-S/14's shapes and cost (prints its
                                            multiply-adds at 224 and 448 px)
       make_test_models.py OUT_DIR --dfine  the D-FINE stand-ins
       make_test_models.py OUT_DIR --crane  the CRANE stand-ins
       make_test_models.py OUT_DIR --crane-bench  the CRANE benchmark model
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
LEADING = 5
LAYERS = 3
C = 4


def conv_weights(c_out, patch):
    w = np.zeros((c_out, 3, patch, patch), np.float32)
    for k in range(3):
        w[k, k] = 1.0 / (patch * patch)
    w[3, :] = 1.0 / (patch * patch)
    return w


def save(model, path):
    model.opset_import[0].version = OPSET
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tiny(path, dtype=TensorProto.FLOAT, patch=14, hidden_dim=C):
    """The hand-checkable stand-in; `hidden_dim` is what the output declares as its last axis
    (None: a size only known at run time, so not even shape inference can declare it)."""
    nodes, inits = [], []
    src = "pixel_values"
    if dtype != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [src], ["x32"], to=TensorProto.FLOAT))
        src = "x32"
    inits += [
        numpy_helper.from_array(conv_weights(C, patch), "W"),
        numpy_helper.from_array(np.array([1, C, -1], np.int64), "flat_shape"),
        numpy_helper.from_array(np.full((1, LEADING, C), 1000.0, np.float32), "lead"),
        numpy_helper.from_array(np.array([0], np.int64), "axis0"),
        numpy_helper.from_array(np.arange(1, LAYERS + 1, dtype=np.float32).reshape(LAYERS, 1, 1, 1), "scales"),
    ]
    nodes += [
        helper.make_node("Conv", [src, "W"], ["conv"], kernel_shape=[patch, patch], strides=[patch, patch]),
        helper.make_node("Reshape", ["conv", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["tok"], perm=[0, 2, 1]),
        helper.make_node("Concat", ["lead", "tok"], ["tokens0"], axis=1),
    ]
    if hidden_dim is None:
        # The last axis comes back through a shape computed from the input's own shape (3 + 1).
        inits += [numpy_helper.from_array(np.array([1, -1], np.int64), "head"),
                  numpy_helper.from_array(np.array([1], np.int64), "one")]
        nodes += [
            helper.make_node("Shape", [src], ["in_shape"]),
            helper.make_node("Gather", ["in_shape", "one"], ["chans"], axis=0),
            helper.make_node("Add", ["chans", "one"], ["c_dyn"]),
            helper.make_node("Concat", ["head", "c_dyn"], ["dyn_shape"], axis=0),
            helper.make_node("Reshape", ["tokens0", "dyn_shape"], ["tokens"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["tokens0"], ["tokens"]))
    nodes += [
        helper.make_node("Unsqueeze", ["tokens", "axis0"], ["u"]),
        helper.make_node("Mul", ["u", "scales"], ["hs32"]),
        helper.make_node("ReduceMean", ["tokens"], ["pooled32"], axes=[1], keepdims=0),
    ]
    out, pooled = "hs32", "pooled32"
    if dtype != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["hs32"], ["hs"], to=dtype))
        nodes.append(helper.make_node("Cast", ["pooled32"], ["pooled"], to=dtype))
        out, pooled = "hs", "pooled"
    graph = helper.make_graph(
        nodes, "tiny_dinov2",
        [helper.make_tensor_value_info("pixel_values", dtype, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info(out, dtype, [LAYERS, 1, "tokens", hidden_dim or "C"]),
         helper.make_tensor_value_info(pooled, dtype, [1, C])],
        inits)
    save(helper.make_model(graph), path)


def dinov2_small_macs(size, blocks=12, width=384, mlp=1536, patch=14):
    """Multiply-adds of one run of dinov2_small at `size` pixels: the patch embedding, then per
    block the Q/K/V and output projections, the attention scores and their weighted sum over all
    tokens, and the MLP (LayerNorms, softmax, GELU and residual adds are a few operations per
    value and left out)."""
    grid = size // patch
    t = grid * grid + 1
    embed = grid * grid * 3 * patch * patch * width
    per_block = t * width * 3 * width + 2 * t * t * width + t * width * width + 2 * t * width * mlp
    return embed + blocks * per_block


def dinov2_small(path, blocks=12, width=384, mlp=1536, heads=6):
    """DINOv2-S/14's cost: 13 hidden states of 384 from 12 pre-norm transformer blocks, each with
    LayerNorm, multi-head self-attention over all tokens (Q/K/V and output projections, scaled
    dot products, softmax), LayerScale, residual, LayerNorm, a GELU MLP of 1,536, LayerScale and
    residual. The weights are random: only the cost and the output's shape are real. Written in
    the operator patterns of an exported model (LayerNorm and GELU spelled out), which ONNX
    Runtime fuses as it does a real export's."""
    rng = np.random.default_rng(0)
    head_dim = width // heads
    inits = [
        numpy_helper.from_array((rng.standard_normal((width, 3, 14, 14)) * 0.02).astype(np.float32), "W"),
        numpy_helper.from_array(np.array([1, width, -1], np.int64), "flat_shape"),
        numpy_helper.from_array((rng.standard_normal((1, 1, width)) * 0.02).astype(np.float32), "cls"),
        numpy_helper.from_array(np.array([0], np.int64), "axis0"),
        numpy_helper.from_array(np.array([1, -1, heads, head_dim], np.int64), "head_shape"),
        numpy_helper.from_array(np.array([1, -1, width], np.int64), "merge_shape"),
        numpy_helper.from_array(np.array(1.0 / np.sqrt(head_dim), np.float32), "scale"),
        numpy_helper.from_array(np.array(2.0, np.float32), "two"),
        numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
        numpy_helper.from_array(np.array(np.sqrt(2.0), np.float32), "sqrt2"),
        numpy_helper.from_array(np.array(1.0, np.float32), "one"),
        numpy_helper.from_array(np.array(0.5, np.float32), "half"),
    ]
    nodes = [
        helper.make_node("Conv", ["pixel_values", "W"], ["conv"], kernel_shape=[14, 14], strides=[14, 14]),
        helper.make_node("Reshape", ["conv", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["tok"], perm=[0, 2, 1]),
        helper.make_node("Concat", ["cls", "tok"], ["h0"], axis=1),
    ]

    def weight(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, value):
        inits.append(numpy_helper.from_array(value.astype(np.float32), name))
        return name

    def linear(x, name, c_in, c_out):
        nodes.append(helper.make_node("MatMul", [x, weight(f"{name}_w", (c_in, c_out))], [f"{name}_mm"]))
        nodes.append(helper.make_node("Add", [f"{name}_mm", weight(f"{name}_b", (c_out,))], [name]))
        return name

    def layer_norm(x, name):
        nodes.extend([
            helper.make_node("ReduceMean", [x], [f"{name}_mu"], axes=[-1]),
            helper.make_node("Sub", [x, f"{name}_mu"], [f"{name}_d"]),
            helper.make_node("Pow", [f"{name}_d", "two"], [f"{name}_sq"]),
            helper.make_node("ReduceMean", [f"{name}_sq"], [f"{name}_var"], axes=[-1]),
            helper.make_node("Add", [f"{name}_var", "eps"], [f"{name}_ve"]),
            helper.make_node("Sqrt", [f"{name}_ve"], [f"{name}_sd"]),
            helper.make_node("Div", [f"{name}_d", f"{name}_sd"], [f"{name}_n"]),
            helper.make_node("Mul", [f"{name}_n", const(f"{name}_g", np.ones(width))], [f"{name}_s"]),
            helper.make_node("Add", [f"{name}_s", const(f"{name}_beta", np.zeros(width))], [name]),
        ])
        return name

    def heads_of(x, name, perm):
        nodes.append(helper.make_node("Reshape", [x, "head_shape"], [f"{name}_r"]))
        nodes.append(helper.make_node("Transpose", [f"{name}_r"], [name], perm=perm))
        return name

    states = ["h0"]
    for b in range(blocks):
        prev, cur = states[-1], f"h{b + 1}"
        x = layer_norm(prev, f"ln1_{b}")
        q = heads_of(linear(x, f"q_{b}", width, width), f"qh_{b}", [0, 2, 1, 3])
        k = heads_of(linear(x, f"k_{b}", width, width), f"kh_{b}", [0, 2, 3, 1])
        v = heads_of(linear(x, f"v_{b}", width, width), f"vh_{b}", [0, 2, 1, 3])
        nodes.extend([
            helper.make_node("MatMul", [q, k], [f"qk_{b}"]),
            helper.make_node("Mul", [f"qk_{b}", "scale"], [f"qks_{b}"]),
            helper.make_node("Softmax", [f"qks_{b}"], [f"p_{b}"], axis=-1),
            helper.make_node("MatMul", [f"p_{b}", v], [f"ctx_{b}"]),
            helper.make_node("Transpose", [f"ctx_{b}"], [f"ctxt_{b}"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [f"ctxt_{b}", "merge_shape"], [f"ctxm_{b}"]),
        ])
        o = linear(f"ctxm_{b}", f"o_{b}", width, width)
        nodes.append(helper.make_node("Mul", [o, const(f"ls1_{b}", np.full(width, 0.1))], [f"ol_{b}"]))
        nodes.append(helper.make_node("Add", [prev, f"ol_{b}"], [f"mid_{b}"]))
        y = layer_norm(f"mid_{b}", f"ln2_{b}")
        a = linear(y, f"fc1_{b}", width, mlp)
        nodes.extend([
            helper.make_node("Div", [a, "sqrt2"], [f"gd_{b}"]),
            helper.make_node("Erf", [f"gd_{b}"], [f"ge_{b}"]),
            helper.make_node("Add", [f"ge_{b}", "one"], [f"gp_{b}"]),
            helper.make_node("Mul", [a, f"gp_{b}"], [f"gm_{b}"]),
            helper.make_node("Mul", [f"gm_{b}", "half"], [f"g_{b}"]),
        ])
        m = linear(f"g_{b}", f"fc2_{b}", mlp, width)
        nodes.append(helper.make_node("Mul", [m, const(f"ls2_{b}", np.full(width, 0.1))], [f"ml_{b}"]))
        nodes.append(helper.make_node("Add", [f"mid_{b}", f"ml_{b}"], [cur]))
        states.append(cur)
    for s in states:
        nodes.append(helper.make_node("Unsqueeze", [s, "axis0"], [s + "_u"]))
    nodes.append(helper.make_node("Concat", [s + "_u" for s in states], ["hidden_states"], axis=0))
    graph = helper.make_graph(
        nodes, "dinov2_small_cost",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, [blocks + 1, 1, "tokens", width])],
        inits)
    save(helper.make_model(graph), path)


def dfine_inputs(image_type=TensorProto.FLOAT):
    return [helper.make_tensor_value_info("images", image_type, [1, 3, 640, 640]),
            helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])]


def dfine_outputs(q, labels_q=None, names=("labels", "boxes", "scores")):
    shapes = {"labels": [1, labels_q or q], "boxes": [1, q, 4], "scores": [1, q]}
    types = {"labels": TensorProto.INT64, "boxes": TensorProto.FLOAT, "scores": TensorProto.FLOAT}
    return [helper.make_tensor_value_info(n, types[n], shapes[n]) for n in names]


def dfine_measuring(path, image_type=TensorProto.FLOAT, outputs=("labels", "boxes", "scores")):
    """Model (a) and its variants: outputs computed from the inputs."""
    nodes, src = [], "images"
    if image_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["images"], ["images32"], to=TensorProto.FLOAT))
        src = "images32"
    inits = [
        numpy_helper.from_array(np.array([[0, 1, 2]], np.int64), "label_values"),
        numpy_helper.from_array(np.array([[[0, 0], [1, 1], [2, 2]]], np.float32), "corners"),
        numpy_helper.from_array(np.array([1, 3, 2], np.int64), "tile_shape"),
        numpy_helper.from_array(np.array([1], np.int64), "axis1"),
    ]
    nodes += [
        helper.make_node("ReduceMean", [src], ["scores"], axes=[2, 3], keepdims=0),
        helper.make_node("Cast", ["orig_target_sizes"], ["size_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["size_f", "axis1"], ["size_u"]),
        helper.make_node("Expand", ["size_u", "tile_shape"], ["size_3"]),
        helper.make_node("Concat", ["corners", "size_3"], ["boxes"], axis=2),
        helper.make_node("Identity", ["label_values"], ["labels"]),
    ]
    graph = helper.make_graph(nodes, "dfine_stand_in", dfine_inputs(image_type),
                              dfine_outputs(3, names=outputs), inits)
    save(helper.make_model(graph), path)


def dfine_constant(path, labels, boxes, scores):
    """A stand-in whose outputs are fixed arrays, whatever the image."""
    labels = np.array([labels], np.int64)
    boxes = np.array([boxes], np.float32)
    scores = np.array([scores], np.float32)
    inits = [numpy_helper.from_array(labels, "label_values"), numpy_helper.from_array(boxes, "box_values"),
             numpy_helper.from_array(scores, "score_values")]
    nodes = [helper.make_node("Identity", ["label_values"], ["labels"]),
             helper.make_node("Identity", ["box_values"], ["boxes"]),
             helper.make_node("Identity", ["score_values"], ["scores"])]
    graph = helper.make_graph(nodes, "dfine_constant", dfine_inputs(),
                              dfine_outputs(boxes.shape[1], labels_q=labels.shape[1]), inits)
    save(helper.make_model(graph), path)


def dfine_models(out):
    dfine_measuring(f"{out}/dfine_a.onnx")
    dfine_measuring(f"{out}/dfine_m_coco.onnx")
    below = float(np.nextafter(np.float32(0.25), np.float32(0)))
    box = [-0.7, 12.9, -3.2, 10000.5]
    dfine_constant(f"{out}/dfine_b.onnx", [80, -1, 62], [box, box, box], [0.25, below, 1.0])
    dfine_measuring(f"{out}/dfine_c.onnx", image_type=TensorProto.FLOAT16)
    dfine_measuring(f"{out}/dfine_d.onnx", outputs=("labels", "boxes"))
    nan = float("nan")
    dfine_constant(f"{out}/dfine_e.onnx", [0, 1, 2, 2 ** 40],
                   [[nan, 0, 1, 1], [0, 0, 1e20, 1], [nan, nan, nan, nan], [1, 2, 3, 4]], [0.9, 0.95, 0.0, 1.0])
    dfine_constant(f"{out}/dfine_f.onnx", [0, 1, 2, 3], [[0, 0, 1, 1]] * 3, [1.0, 1.0, 1.0])
    with open(f"{out}/dfine_damaged.onnx", "wb") as f:
        f.write(b"this is not an ONNX model")


CLIP_MEAN = np.array([0.48145466, 0.4578275, 0.40821073], np.float32)
CLIP_STD = np.array([0.26862954, 0.26130258, 0.27577711], np.float32)


def crane_model(path, size="S", outputs=("zs_score", "zs_map", "patch_tokens", "cls"), n10=False):
    patch = 84
    w = np.zeros((3, 3, patch, patch), np.float32)
    for k in range(3):
        w[k, k] = 1.0 / (patch * patch)
    inits = [
        numpy_helper.from_array(w, "W"),
        numpy_helper.from_array(np.array([0], np.int64), "axis0"),
        numpy_helper.from_array(np.array([1, 3, -1], np.int64), "flat_shape"),
        numpy_helper.from_array(np.array([CLIP_STD[0]], np.float32), "std_r"),
        numpy_helper.from_array(np.array([CLIP_MEAN[0]], np.float32), "mean_r"),
        numpy_helper.from_array(np.arange(1, 3, dtype=np.float32).reshape(2, 1, 1, 1), "scales"),
        numpy_helper.from_array(np.array(0, np.int64), "r_index"),
    ]
    nodes = [
        helper.make_node("Conv", ["pixel_values", "W"], ["conv"], kernel_shape=[patch, patch], strides=[patch, patch]),
        helper.make_node("Gather", ["conv", "r_index"], ["red_n"], axis=1),
        helper.make_node("Mul", ["red_n", "std_r"], ["red_s"]),
        helper.make_node("Add", ["red_s", "mean_r"], ["zs_map"]),
        helper.make_node("ReduceMean", ["zs_map"], ["zs_score"], axes=[1, 2], keepdims=0),
        helper.make_node("Reshape", ["conv", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["tok"], perm=[0, 2, 1]),
        helper.make_node("ReduceMean", ["tok"], ["cls"], axes=[1], keepdims=0),
    ]
    if n10:
        inits.append(numpy_helper.from_array(np.ones((2, 1, 10, 3), np.float32), "fixed_tokens"))
        nodes.append(helper.make_node("Identity", ["fixed_tokens"], ["patch_tokens"]))
        n = 10
    else:
        nodes += [helper.make_node("Unsqueeze", ["tok", "axis0"], ["tok_u"]),
                  helper.make_node("Mul", ["tok_u", "scales"], ["patch_tokens"])]
        n = 16
    shapes = {"zs_score": [1], "zs_map": [1, 4, 4], "patch_tokens": [2, 1, n, 3], "cls": [1, 3]}
    graph = helper.make_graph(
        nodes, "crane_stand_in",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, shapes[o]) for o in outputs],
        inits)
    save(helper.make_model(graph), path)


def crane_models(out):
    crane_model(f"{out}/crane_cranep_visa.onnx")
    crane_model(f"{out}/crane_nocls_visa.onnx", outputs=("zs_score", "zs_map", "patch_tokens"))
    crane_model(f"{out}/crane_n10_visa.onnx", n10=True)
    crane_model(f"{out}/crane_s224_visa.onnx", size=224)
    with open(f"{out}/crane_damaged_visa.onnx", "wb") as f:
        f.write(b"this is not an ONNX model")


def crane_bench(path, width=1024):
    """576 patches (24 x 24 at 336 pixels) of 1,024 features in two layers."""
    rng = np.random.default_rng(0)
    inits = [
        numpy_helper.from_array((rng.standard_normal((width, 3, 14, 14)) * 0.02).astype(np.float32), "W"),
        numpy_helper.from_array(np.array([1, width, -1], np.int64), "flat_shape"),
        numpy_helper.from_array((rng.standard_normal((width, width)) * 0.03).astype(np.float32), "W1"),
        numpy_helper.from_array((rng.standard_normal((width, 1)) * 0.03).astype(np.float32), "V"),
        numpy_helper.from_array(np.array([1, 24, 24], np.int64), "map_shape"),
        numpy_helper.from_array(np.array([0], np.int64), "axis0"),
    ]
    nodes = [
        helper.make_node("Conv", ["pixel_values", "W"], ["conv"], kernel_shape=[14, 14], strides=[14, 14]),
        helper.make_node("Reshape", ["conv", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["tok"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["tok", "W1"], ["h1"]),
        helper.make_node("Relu", ["h1"], ["l1"]),
        helper.make_node("Unsqueeze", ["tok", "axis0"], ["l0_u"]),
        helper.make_node("Unsqueeze", ["l1", "axis0"], ["l1_u"]),
        helper.make_node("Concat", ["l0_u", "l1_u"], ["patch_tokens"], axis=0),
        helper.make_node("ReduceMean", ["l1"], ["cls"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["tok", "V"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["prob"]),
        helper.make_node("Reshape", ["prob", "map_shape"], ["zs_map"]),
        helper.make_node("ReduceMax", ["zs_map"], ["zs_score"], axes=[1, 2], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "crane_bench",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "S", "S"])],
        [helper.make_tensor_value_info("zs_score", TensorProto.FLOAT, [1]),
         helper.make_tensor_value_info("zs_map", TensorProto.FLOAT, [1, 24, 24]),
         helper.make_tensor_value_info("patch_tokens", TensorProto.FLOAT, [2, 1, 576, width]),
         helper.make_tensor_value_info("cls", TensorProto.FLOAT, [1, width])],
        inits)
    save(helper.make_model(graph), path)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1].rstrip("/")
    if "--crane" in argv[2:]:
        crane_models(out)
        return 0
    if "--crane-bench" in argv[2:]:
        crane_bench(f"{out}/crane_bench_visa.onnx")
        return 0
    if "--dfine" in argv[2:]:
        dfine_models(out)
        return 0
    if "--bench" in argv[2:]:
        dinov2_small(f"{out}/bench__dinov2-small.onnx")
        # Read by the benchmarks, which print the count beside the model's time.
        for size in (224, 448):
            print(f"multiply-adds at {size} px: {dinov2_small_macs(size)}")
        return 0
    tiny(f"{out}/tiny.onnx")
    tiny(f"{out}/facebook__dinov2-small.onnx")
    tiny(f"{out}/tiny_f16.onnx", dtype=TensorProto.FLOAT16)
    tiny(f"{out}/tiny_nohidden.onnx", hidden_dim=None)
    tiny(f"{out}/tiny_short.onnx", patch=16)
    with open(f"{out}/damaged.onnx", "wb") as f:
        f.write(b"this is not an ONNX model")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
