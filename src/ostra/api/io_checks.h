// The values of a site's `io` section that cannot work, found when the section is saved rather
// than at the next Capture or run start: a camera folder that is not there, an empty path, a
// PLC host that is no host name or address, ports, registers and coils out of range, a negative
// heartbeat register. Pure function of the section (it only looks whether folders exist): safe
// on any thread.
#pragma once

#include "ostra/core/json.h"

namespace ostra::api {

// Checks the values of `io` ({camera, trigger, sinks}) that a run start or a capture would
// refuse or that would misbehave at run time: every camera `params` key against its driver's
// published settings (io/camera_settings.h: unknown keys, types, ranges, choices), and ports,
// registers, coils, unit ids and poll intervals as whole numbers in decimal (an integer or a
// text of digits; 1e3, 2.0 and "0x1F6" are refused) within their range. Keys absent from the section are not required
// where the drivers have defaults. Throws SettingError (module "io") whose key names the
// setting as a path ("camera.params.path", "trigger.params.port", "sinks[1].params.host") and
// whose message says what is wrong and what to do.
void check_io_values(const Json& io);

// Whether `host` can name a PLC: a name of letters, digits, "-", "_" and "." (labels not
// beginning or ending with "-", at most 253 characters) or an IPv4 / IPv6 address.
bool is_host(const std::string& host);

}  // namespace ostra::api
