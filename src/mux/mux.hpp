#pragma once
// The route pattern router: Router, Route, Vars.
#include "mux/error.hpp"
#include "mux/matcher.hpp"
#include "mux/regexp.hpp"
#include "mux/route.hpp"
#include "mux/router.hpp"
