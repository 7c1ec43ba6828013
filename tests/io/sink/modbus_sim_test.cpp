// The fake PLC and the Modbus client/unit adapter it is tested with: several clients at once,
// only its own unit answered, the store readable while serving, a prompt and repeatable stop.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostra/io/modbus_client.h"
#include "ostra/io/modbus_names.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::io {
namespace {

using Clock = std::chrono::steady_clock;

// unit() does not convert or check its value: the text "7" stays text here, and it is the client
// that refuses it once a request is made.
TEST(ModbusNames, UnitPassesItsArgumentThrough) {
  EXPECT_EQ(device_kwarg(), "slave");
  EXPECT_EQ(unit(7), (Json{{"slave", 7}}));
  EXPECT_EQ(unit("7"), (Json{{"slave", "7"}}));
  ServerContext ctx = server_context(device_context({.coils = 3, .holding_registers = 2}));
  EXPECT_TRUE(ctx.single);
  EXPECT_EQ(ctx.store.coil_count(), 3);
  EXPECT_EQ(ctx.store.register_count(), 2);
}

// Each thread has its own client, register 10 + i and coil i, so the final values do not depend on
// how the threads interleave.
TEST(ModbusServerSim, ServesSeveralClientsAtOnce) {
  ModbusServerSim sim("127.0.0.1", 0, 3);
  sim.start();
  ASSERT_GT(sim.port(), 0);
  std::vector<ModbusClient> clients;
  // The vector must stop growing before the threads start: they index into it by reference, and a
  // later emplace_back could move the clients.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back("127.0.0.1", sim.port(), 1.0);
    ASSERT_TRUE(clients.back().connect()) << clients.back().last_error();
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        // k ends at 49, so each register finishes at 49 and each coil at false, 49 being odd.
        EXPECT_FALSE(clients[i].write_register(10 + i, k, unit(3)).is_error());
        EXPECT_FALSE(clients[i].write_coil(i, k % 2 == 0, unit(3)).is_error());
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sim.get_register(10 + i), 49);
    EXPECT_EQ(sim.get_coil(i), false);
    // Each client reads registers 10 to 13, three of them written over other connections, which
    // shows that the connections share one store.
    const ModbusResponse r = clients[i].read_holding_registers(10, 4, unit(3));
    EXPECT_EQ(r.registers, (std::vector<std::uint16_t>{49, 49, 49, 49}));
  }
  // An address outside the store gives nullopt, which keeps it distinct from a register that
  // merely holds 0.
  EXPECT_EQ(sim.get_register(ModbusServerSim::kBlockSize), std::nullopt);
  EXPECT_EQ(sim.get_coil(-1), std::nullopt);
  sim.stop();
}

TEST(ModbusServerSim, AnswersOnlyItsOwnUnit) {
  ModbusServerSim sim("127.0.0.1", 0, 1);
  sim.start();
  ModbusClient c("127.0.0.1", sim.port(), 1.0);
  ASSERT_TRUE(c.connect());
  // A foreign unit id comes back as an error response, not a throw, and the connection stays
  // usable: the same client writes successfully below.
  const ModbusResponse wrong = c.write_register(5, 9, unit(2));
  EXPECT_TRUE(wrong.is_error());
  EXPECT_EQ(wrong.exception_code, 11);
  EXPECT_EQ(sim.get_register(5), 0);
  EXPECT_FALSE(c.write_register(5, 9, unit(1)).is_error());
  EXPECT_EQ(sim.get_register(5), 9);
}

// Refusals at the client: libmodbus would cut 70000 to 4464 and write there.
TEST(ModbusClient, RefusesWhatWouldBeSentWrong) {
  ModbusServerSim sim("127.0.0.1", 0, 1);
  sim.start();
  ModbusClient c("127.0.0.1", sim.port(), 1.0);
  ASSERT_TRUE(c.connect());
  // Start address 65535 is valid alone; with a count of 2 the range would also need 65536, so the
  // client has to check start and count together.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"address above 16 bits", [&] { c.write_register(70000, 1, unit(1)); }, "write_register(70000): address outside 0-65535"},
      {"negative address", [&] { c.read_coils(-1, 1, unit(1)); }, "read_coils(-1): address outside 0-65535"},
      {"range past the end", [&] { c.read_holding_registers(65535, 2, unit(1)); }, "read_holding_registers(65535): address outside"},
      {"value above 16 bits", [&] { c.write_register(1, 65536, unit(1)); }, "write_register(1): value 65536 outside 0-65535"},
      {"unit as text", [&] { c.write_register(1, 1, unit("7")); }, "write_register(1): the unit must be given as {'slave': <integer>}"},
      {"unit out of range", [&] { c.write_register(1, 1, unit(300)); }, "write_register(1): unit id 300 is not accepted"},
  };
  for (const Case& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << k.name;
    } catch (const ModbusError& e) {
      // rfind with position 0 matches only at the start of the message, so the expected text may
      // be just a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(k.text, 0), 0u) << k.name << ": " << e.what();
    }
  }
  // 70000 - 65536 = 4464, the register a truncated address would have hit.
  EXPECT_EQ(sim.get_register(4464), 0);
  EXPECT_THROW(ModbusClient("127.0.0.1", 502, 0.0), ValueError);
}

TEST(ModbusServerSim, StopIsPromptAndSafeTwice) {
  ModbusServerSim never_started;
  never_started.stop();

  ModbusServerSim sim("127.0.0.1", 0, 1);
  sim.start();
  ModbusClient idle("127.0.0.1", sim.port(), 1.0);
  ASSERT_TRUE(idle.connect());  // a connected, silent client must not hold the server up
  const auto t0 = Clock::now();
  sim.stop();
  // Waiting for the silent client's request would hold the stop for the server's whole wait
  // for a request (half a second).
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  sim.stop();
  // With the server gone the request throws, unlike an exception answer, which is returned as a
  // response.
  EXPECT_THROW(idle.write_register(1, 1, unit(1)), ModbusError);
}

TEST(ModbusServerSim, PortInUseRaisesRuntimeError) {
  // Port 0 lets the system pick a free port, which the second server then asks for by number.
  ModbusServerSim first("127.0.0.1", 0, 1);
  first.start();
  ModbusServerSim second("127.0.0.1", first.port(), 1);
  try {
    second.start();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("fake PLC cannot listen on 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos);
  }
  EXPECT_THROW(ModbusServerSim("127.0.0.1", 70000, 1).start(), RuntimeError);
}

}  // namespace
}  // namespace ostra::io
