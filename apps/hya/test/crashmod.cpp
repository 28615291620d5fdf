// A Lua C module that crashes as it loads: the crash handler's test.
struct lua_State;

extern "C" int luaopen_crashmod(lua_State*) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
