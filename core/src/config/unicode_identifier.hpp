// The Unicode properties ID_Start and ID_Continue, which the characters of an HCL
// identifier are drawn from. Pure functions; any thread.
#pragma once

namespace uruz::hcl {

bool is_id_start(char32_t cp);
bool is_id_continue(char32_t cp);

}  // namespace uruz::hcl
