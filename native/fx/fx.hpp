// fx/fx.hpp -- the helper layer every extension module includes
#pragma once
#include "function.hpp"
#include "classes.hpp"
#include "runtime.hpp"
#include "host.hpp"
#include "tags.hpp"
