// A Lua C module that crashes as it loads: the crash handler's test.
// "crashmod" writes through a null pointer, "crashmod.overflow" overflows the stack.
struct lua_State;

namespace {
volatile int g_deeper = 1;  // always set: the recursion has no end the compiler can see
int Deeper(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return 0;
  return Deeper(depth + 1) + frame[0];  // not a tail call: every level keeps its frame
}
}  // namespace

extern "C" int luaopen_crashmod(lua_State*) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

extern "C" int luaopen_crashmod_overflow(lua_State*) { return Deeper(0); }
