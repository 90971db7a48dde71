// lab_http_page: the files of the lab's web page, built into the executable.
//
// The build turns each file of lab/page/ into a constant array
// (lab/embed_page.cmake), so the page needs no files at run time and no
// network: plain HTML, CSS and one script.
#pragma once

#include <cstddef>
#include <span>

struct lab_page_file {
    const char* path;   // "/", "/lab.css", "/lab.js"
    const char* type;   // the Content-Type
    const char* content;
    std::size_t size;
};

// Every file of the page.
std::span<const lab_page_file> lab_page_files();
