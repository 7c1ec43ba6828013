/*
 * Holds the walkthrough as one constant text and hooks it to the command line. The text takes two
 * routes to the user: add_parser hands the English page over as the command's description, while
 * running the command goes through cmd_vazud, which lets guide choose the page by language. GUIDE
 * is initialised at compile time, so it can be read at any point of program start. Parsing keeps
 * no state here beyond one small string for the optional topic, and nothing in the page is
 * executed.
 */
#include "ostra/cli/vazud_guide.h"

#include <iostream>
#include <memory>
#include <string>

#include "ostra/cli/cli_language.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/help_format.h"

namespace ostra::cli::vazud_guide {

// Sections, numbers, commands and paths are the procedure users follow; the Korean twin repeats
// them, so edit both pages together.
constinit const std::string_view GUIDE =
    R"PAGE(Train your own anomaly model (vazud) and move it between machines.

vazud is the one module with a long procedure: 10.3GB of foundation assets,
about two hours of training, then a bundle to carry to the line PCs. Check
where you are with `ostra doctor` at every step - it tells you exactly what
is missing.


1. WHAT VAZUD NEEDS
-------------------

                  needs                                   GPU
  inspecting      0.1GB encoder + the trained bundle      not needed
  training        10.3GB of foundation assets             yes: about 12GB of VRAM,
                                                          about 2 hours

  So a line PC never needs the 10.3GB: train on one machine, carry the bundle.

  Install for training, on the training PC only:
    training feature set   image-model, transformer-model, scientific-computing
                           and segmentation libraries
    PyTorch                a CUDA build, from the framework's own site

  The package does not pull PyTorch in: the CUDA variant cannot be
  expressed in package metadata, and a wrong pick would either be very
  slow or replace the build you already have.


2. POINT OSTRA AT THE FOUNDATION ASSETS
---------------------------------------

  Six files, about 10.3GB. Do not copy them - point at them:
    ostra models link D:\assets
  This finds pretrained_models/, logic/, imagenette2/ and models/ underneath
  and writes them to site.yaml, so it survives a new terminal and a service
  restart.

  Another folder layout? Four environment variables name them one by one:
    set OSTRA_VAZUD_SAM_DIR=D:\assets\pretrained_models
        (sam_vit_h, sam_hq_vit_h)
    set OSTRA_VAZUD_TEACHER=D:\assets\models\teacher_medium.pth
    set OSTRA_VAZUD_IMAGENET=D:\assets\imagenette2\train
    set OSTRA_VAZUD_CKPT=D:\assets\logic
        (RAM++, GroundingDINO, SAM-HQ)
  Set them before `ostra serve`: the dashboard runs inside that server and
  inherits them. In PowerShell:
    $env:OSTRA_VAZUD_CKPT = "D:\assets\logic"

  Then check:
    ostra doctor
  It should say `vazud: can train`. It also prints where each path came from,
  so a wrong folder is visible instead of quietly passing.


3. TRAIN
--------

  In the dashboard: Products -> create one with the vazud module -> Teach ->
  upload good samples (16 minimum; the measurements below rest on 300 and
  more) -> Start training.

  Measured on a TITAN RTX with 300 samples:
    time     about 2 hours (the step count decides it, not the sample count)
    VRAM     about 11.5GB held, for about 14 minutes by the logical stage
    disk     1.1GB of training cache + a 120MB bundle
    result   7 files under products/<id>/vazud/

  Before it starts, training is refused if the GPU is busy, a run is active
  or the disk is short - two hours is too long to find that out at the end.

  Fewer samples do not make it faster; salad_steps does:
    300 samples, 20000 steps   about 116 minutes
     50 samples, 20000 steps   about 114 minutes
    300 samples, 10000 steps   about  66 minutes
  More steps do not buy accuracy: on 17 good and 48 defective parts, 30000 and
  70000 steps separated them equally well, within the margin of error. For a
  poor result, look at image resolution and sample count first.

  The "extract tags" button of the dashboard needs a transformer-model
  library older than major version 5. Training does not, and the component
  prompt can be typed by hand.


4. CHECK WHAT YOU TRAINED
-------------------------

  Teaching reports the threshold in plain terms: how many good parts out of
  100 would be judged NG. Read that number, not the sigma:
    sigma 1.0   about 20 in 100 good parts flagged (catches everything)
    sigma 2.0   about 6 in 100 (the default)
  Raise sigma if the line stops too often, lower it if defects get through.
  The teaching screen tells you which sigma would flag none of your samples.

  Defective samples, when you have some, set the threshold better than
  guessing from good ones alone. They also show when good and defective
  scores overlap so much that no threshold separates them - a model or image
  problem, not a threshold problem.


5. CARRY IT TO ANOTHER MACHINE
------------------------------

  On the training PC:
    ostra product export <product-id> -o line-a.zip
  Teaching images are not included - they are photographs of your parts -
  unless you add --with-images.

  On the line PC (it needs neither the 10.3GB nor a GPU):
    ostra product import line-a.zip
  A damaged package is refused, and nothing is overwritten silently: an
  existing product stays as it is unless you add --force.
  The dashboard offers both under Products.


6. WHEN IT GOES WRONG
---------------------

  What is missing, and the command that fixes it:
    ostra doctor
  Full server logs:
    set OSTRA_DEBUG=1
  Load the assets from a USB drive instead of the network:
    ostra models import <folder>


Order matters: get `ostra doctor` to say `can train` before you upload a single image.
Everything in step 3 assumes step 2 is done.
)PAGE";

// Called once while the command tree is built, before parsing. It only registers: the page is
// printed later, when CLI11 has accepted the arguments and runs the callback.
void add_parser(CLI::App& sub) {
  // CLI11 keeps a reference to this string and writes to it during parsing, after this function
  // has returned. A plain local would be gone by then, so the string lives on the heap under
  // shared ownership.
  auto topic = std::make_shared<std::string>();
  // The explicit std::string is needed because a string_view does not convert to one implicitly;
  // it copies the whole page for the description. This is the English text, so a change to GUIDE
  // shows up both here and in what cmd_vazud passes to guide.
  CLI::App* cmd =
      add_command(sub, "vazud", "how to train your own anomaly model, step by step", std::string(GUIDE));
  // The argument is optional, and the check runs only on a value that was given. So `ostra vazud`
  // and `ostra vazud help` both reach the callback, while `ostra vazud train` fails in parsing and
  // prints no page.
  cmd->add_option("topic", *topic, "accepted for symmetry with `ostra io help`; the output is the same")
      ->check(CLI::IsMember({"help"}))
      ->option_text("{help}");
  // Capturing topic is what keeps the bound string alive: the callback holds the last shared
  // pointer once add_parser returns, and dropping the capture would leave CLI11 with a dangling
  // reference. The value itself is not read, as the output is the same with or without it. A
  // callback returns nothing, so the exit code travels through set_exit_code.
  cmd->callback([topic] { set_exit_code(cmd_vazud()); });
}

int cmd_vazud() {
  // The name is the key under which the translated page is held, and GUIDE is the English text
  // passed along with it. Renaming the key on one side only would break that link.
  std::cout << guide("vazud_guide.GUIDE", GUIDE) << "\n";
  return 0;
}

}  // namespace ostra::cli::vazud_guide
