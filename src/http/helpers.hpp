#pragma once
// Everything at once, for code not yet switched to the specific headers.
#include "http/cookie.hpp"
#include "http/fileserver.hpp"
#include "http/form.hpp"
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/sniff.hpp"
