/*
 * Holds the installation guide as one text constant and registers the `help` command that prints
 * it. Registration only stores a callback; the page is chosen and written later, when the parser
 * runs the command, and the exit code is left for run() to return. The page is a raw literal, so
 * its quotes, backslashes and line breaks reach the terminal exactly as typed here, and its text
 * must not contain the closing delimiter. The header has to stay included: its extern declaration
 * gives the const GUIDE external linkage.
 */
#include "ostra/cli/cli_examples.h"

#include <iostream>

#include "ostra/cli/cli_language.h"
#include "ostra/cli/commands.h"
#include "ostra/cli/help_format.h"

namespace ostra::cli::cli_examples {

// Commands and routes here are typed by users during an installation; the Korean twin repeats
// them, so edit both pages together.
constinit const std::string_view GUIDE =
    R"PAGE(Check an installation from the parts to the whole.

Work from top to bottom. Part 1 runs entirely without the server, so a failure
there is a problem of the equipment or the settings, not of ostra. Only part 3
needs the server.


1. THIS PC ITSELF (NO SERVER NEEDED)
------------------------------------

  What is installed, what is missing, and where things are stored:
    ostra doctor
  For every inspection module it says whether the module can be used and, for
  one that cannot, the command that fixes it: the install command of an
  optional feature set - OCR (needs PyTorch), VAZUD training (needs PyTorch),
  GenICam cameras, ONNX on the GPU - or, for a module's weights:
    ostra models import <folder> --module detect


2. EACH PART ON ITS OWN (NO SERVER NEEDED)
------------------------------------------

  Can this PC see the camera? The installed GenTL producers, then the cameras
  that answer, with their serial numbers (use one of them below):
    ostra io cameras

  Does the camera deliver images? Grab one frame, then open the file:
    ostra io capture --driver harvester --param serial=14434208 -o shot.jpg
    ostra io capture --driver file --path ./good_parts -o shot.jpg
    ostra io capture --driver opencv --param device_index=0 -o shot.jpg

  Try exposure, gain and size the same way, before touching the dashboard:
    ostra io capture --driver harvester --param serial=14434208 \
        --param exposure_us=5000 --param gain=2 -o shot.jpg

  Is the PLC reachable? Read only - no register is written:
    ostra io sink-test plc_tcp --host 192.168.0.10 --port 502

  No equipment yet? A fake PLC on two ports: the inspector polls a coil on one
  and writes registers to the other:
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  One inspection by hand, from this PC or another:
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  The whole trigger loop, in order:
    ostra io help --walkthrough


3. THE WHOLE (THE SERVER MUST BE RUNNING)
-----------------------------------------

  Start the server (another port when 8000 is taken):
    ostra serve --port 8000
  Ports, remote access, two servers at once:
    ostra serve help

  Does it answer?
    curl http://127.0.0.1:8000/api/health
  Under PowerShell type curl.exe: plain curl is an alias of Invoke-WebRequest,
  whose arguments differ and which fails at -X or -d.

  Does the dashboard show, not only the API? Open http://127.0.0.1:8000 in a
  browser. A blank page means the front end did not load: look at the browser
  console, not at the server log.

  One frame through the server, with the saved settings:
    curl -X POST http://127.0.0.1:8000/api/io/capture \
        -H "Content-Type: application/json" -d "{\"driver\": \"file\"}" -o shot.jpg

  An external software trigger, from another PC (needs trigger.source: software):
    ostra io trigger --url http://192.168.0.20:8000

  Start and stop a run from the command line. List the products and take the id
  from that list (a fresh installation has none):
    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start \
        -H "Content-Type: application/json" -d "{\"product_id\": \"<id>\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. WHEN SOMETHING GOES WRONG
----------------------------

  See everything the server hides - the polling lines and the libraries' raw
  errors:
    set OSTRA_DEBUG=1
    $env:OSTRA_DEBUG = "1"              (PowerShell)
    ostra serve

  Keep a test run apart from the real settings, configuration and artifacts
  both:
    set OSTRA_CONFIG_DIR=C:\ostra-test\config
    set OSTRA_ARTIFACTS_DIR=C:\ostra-test\artifacts
    ostra serve --port 8010

  Which settings file is really in use, and where the artifacts go:
    ostra doctor


Order matters. A failure in part 2 is the equipment or the settings; part 2
passing and part 3 failing is the server. Being able to say which makes a
problem report much easier.
)PAGE";

// Called while make_app() builds the root command, before any argument is parsed, so nothing may
// be printed here. This command is separate from the -h/--help flag: the flag ends parsing with an
// exception that run() turns into an exit code, while `ostra help` parses normally and runs its
// callback. Plain `ostra` shows the parser's own help, not this page.
void add_parser(CLI::App& sub) {
  CLI::App* cmd = add_command(sub, "help", "show this help, with worked examples");
  // The callback runs during parsing, long after add_parser has returned. It captures nothing, and
  // GUIDE lives as long as the process, so no reference can dangle.
  cmd->callback([] {
    // The page is looked up here and not at registration, when run() has already consumed the
    // language flags. The key is a plain string the compiler cannot check against the Korean
    // twin's name, so change both together. GUIDE already ends with a line break, so the extra one
    // leaves an empty line below the English page.
    std::cout << guide("cli_examples.GUIDE", GUIDE) << "\n";
    // run() returns this stored value once parsing is over, and the last value set wins.
    set_exit_code(0);
  });
}

}  // namespace ostra::cli::cli_examples
