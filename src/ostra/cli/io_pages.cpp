// The English guide pages of `ostra io help`. Command lines here are typed by users on site:
// the Korean twins repeat them unchanged, so edit both pages together.
#include "ostra/cli/io_commands.h"

namespace ostra::cli {

namespace detail {

// The raw literal begins right after its opening parenthesis, so the page starts with its first
// sentence and no blank line, and it ends with a line break. The sample commands share one setup:
// fake-plc listens on 5020 and 5030 and watches coil 0, and coil-pulse then toggles coil 0 on
// 5020. A port or coil changed in one command has to change in the other, or the pulse goes where
// nothing watches.
const std::string_view EXAMPLES =
    R"PAGE(Test I/O by hand. Everything here also exists in the dashboard; the command line
is faster on site and can be scripted.

  ---------------------------------------------------------------------------
  Setting up a trigger for the first time? Do not start here - start there:
    ostra io help --walkthrough
  It goes through the whole loop in order: fire a trigger from another machine
  and watch the verdict arrive at the PLC. This page is a list, not an order.
  ---------------------------------------------------------------------------

  Is the PLC reachable?
    ostra io sink-test plc_tcp --host 192.168.0.10 --port 502

  No PLC yet? Run fake ones, then point the dashboard at them.
  Two ports: the inspector POLLS a coil on one and WRITES registers to the other.
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  Fake a digital-input trigger by toggling a coil (this is what fires one inspection).
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  Which industrial cameras can this machine see?
    ostra io cameras

  Grab one frame and look at it.
    ostra io capture --driver harvester --param serial=14434208 -o shot.jpg
    ostra io capture --driver file --path ./good_parts -o shot.jpg

  Tell a running inspector to take a shot now (needs trigger.source: software).
    ostra io trigger --url http://192.168.0.20:8000

Every command except `trigger` works without a running server: these are the
tools for finding out why the server will not start.
`ostra io <action> --help` shows every option for one action.
)PAGE";

// The PAGE delimiter is needed here: the button name near the end of the text holds a closing
// parenthesis followed by a quote, which would end a raw string that had no delimiter. The
// two-terminal form splits the one-terminal command: coil 0 stays with 5020 and registers 100 to
// 103 stay with 5030. The dashboard steps and the expected output repeat these numbers, so they
// change together.
const std::string_view WALKTHROUGH =
    R"PAGE(Fire a real digital-input trigger from outside and watch the result reach a PLC.

Why two fake PLCs? The trigger and the result travel separately:

  trigger  ->  the inspector POLLS a coil       (dashboard default: port 5020)
  result   <-  the inspector WRITES registers   (dashboard default: port 5030)

Different ports, so one simulator cannot serve both.

Run both in one terminal:
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

or in a terminal each:
    ostra io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    ostra io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103

Then, in the dashboard:
  1. I/O screen, section (2) Trigger: source = coil_trigger, PLC IP 127.0.0.1,
     port 5020, coil 0, edge rising. Save.
  2. Section (3) Output: enable Modbus TCP, PLC IP 127.0.0.1, port 5030,
     registers 100/101/102/103. Save.
  3. Start a run. The trigger only produces an inspection while a run is active;
     with the run stopped the coil still toggles but nothing writes to 5030.

Fire it from anywhere on the network:
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0
  One pulse = one rising edge = one inspection.
  From another PC, use this machine's IP instead of 127.0.0.1.

What each terminal should show:
  port 5020    coil 0 goes on, then off
  port 5030    register 100 = 1 (OK) or 2 (NG), 101 = score,
               102 = sequence (increments), 103 = product id
  dashboard    one more result in the list

The "Toggle coil (test)" button on the I/O screen does the same from inside the
server - quicker when you only want to see it work.
)PAGE";

}  // namespace detail

// Hands out a view of a string literal: nothing is copied, the caller owns nothing, and the view
// stays valid until the program ends. The Korean twin is stored in GUIDES under
// "io_commands._EXAMPLES".
std::string_view io_examples_page() { return detail::EXAMPLES; }
// Works the same way as io_examples_page; its Korean twin is stored under
// "io_commands._WALKTHROUGH".
std::string_view io_walkthrough_page() { return detail::WALKTHROUGH; }

}  // namespace ostra::cli
