// libcurl, loaded at run time. Most starts have nothing to send, and linking
// libcurl would make every start of the programs pay for loading it and its
// two dozen libraries; so it is loaded only when a report is to be sent.
#pragma once

#include <curl/curl.h>

namespace quillmere::crash {

// The libcurl functions the sender uses.
struct CurlFunctions {
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
};

// Loads and initializes libcurl on the first call (from any thread; later
// calls wait for the first). Returns null when it cannot be loaded; the first
// answer stands for the life of the process, and the library stays loaded.
const CurlFunctions* loadCurl();

}  // namespace quillmere::crash
