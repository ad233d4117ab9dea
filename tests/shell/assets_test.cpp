// The page files the program serves: exactly the page files its resource list names, byte for byte,
// and nothing outside them.

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace {

using tarnwick_gui::shell::read_asset;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file names of the resource list's web/ section.
std::vector<std::string> listed_page_files() {
    const std::string xml = read_file(std::string(ORLO_SOURCE_DIR) + "/tarnwick-gui/data/orlo.gresource.xml");
    const auto web_start = xml.find("/web\">");
    const auto web_end = xml.find("</gresource>", web_start);
    const std::string web = xml.substr(web_start, web_end - web_start);
    const std::regex file(R"(<file[^>]*>([^<]+)</file>)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(web.begin(), web.end(), file); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1].str());
    }
    return names;
}

TEST(PageAssets, EveryListedPageFileIsServedAsWritten) {
    const std::vector<std::string> names = listed_page_files();
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::optional<std::string> served = read_asset("/" + name);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, read_file(std::string(ORLO_SOURCE_DIR) + "/tarnwick-gui/web/" + name));
    }
}

TEST(PageAssets, TheRootIsTheIndexPage) {
    const std::optional<std::string> index = read_asset("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(read_asset("/"), index);
    EXPECT_EQ(read_asset(""), index);
}

TEST(PageAssets, NothingElseIsServed) {
    const char* refused[] = {
        "/missing.js",            // not in the bundle
        "/128x128.png",           // in the bundle, but the window's icon, not a page file
        "/../icons/128x128.png",  // climbing out of the page's folder
        "/./index.html",
        "//index.html",
        "/index.html/..",
        "index.html",  // not an absolute path
        "/.js",
        "/index.htm",
    };
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(read_asset(path).has_value());
    }
}

}  // namespace
