// The node-map location of a GenICam device: the input's first line is the URL the device's
// port names, the rest the bytes read from there (the register space, or a file); the URL is
// parsed and the XML taken out of the bytes (unzipped when the name says zip) as the consumer
// does before it builds the node map.
#include "fuzz/fuzz_util.h"
#include "ostra/core/errors.h"
#include "ostra/io/camera/gentl/port_url.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t eol = input.find('\n');
  const std::string_view url = input.substr(0, eol);
  const std::string_view bytes = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  try {
    const io::gentl::detail::PortUrl where = io::gentl::detail::parse_port_url(url);
    (void)io::gentl::detail::node_map_text(std::string(bytes), where);
  } catch (const ValueError&) {
    // The camera does not open and says why.
  } catch (const RuntimeError&) {
  }
  return 0;
}
