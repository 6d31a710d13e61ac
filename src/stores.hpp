// The store and security-provider classes: `FileMemoryStore` and
// `FileSessionStore` (a directory each), `MemorySessionStore` and
// `DefaultSecurityProvider` (no settings). The file stores open nothing; a session
// built from options naming one makes the engine object then. A
// `MemorySessionStore` holds one engine store for its whole life: every session
// made from options carrying that object saves to it and resumes from it. Lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

namespace uruz {
class SessionStore;
}

namespace uruz::py {

// An empty engine store that keeps sessions in memory.
std::shared_ptr<uruz::SessionStore> new_memory_session_store();

struct PyFileMemoryStore {
  std::string dir;
};

struct PyFileSessionStore {
  std::string dir;
};

struct PyMemorySessionStore {
  std::shared_ptr<uruz::SessionStore> store = new_memory_session_store();
};

struct PyDefaultSecurityProvider {};

std::string repr(const PyFileMemoryStore& store);
std::string repr(const PyFileSessionStore& store);
std::string repr(const PyMemorySessionStore& store);
std::string repr(const PyDefaultSecurityProvider& provider);

void add_file_memory_store(PyObject* module);
void add_file_session_store(PyObject* module);
void add_memory_session_store(PyObject* module);
void add_default_security_provider(PyObject* module);

}  // namespace uruz::py
