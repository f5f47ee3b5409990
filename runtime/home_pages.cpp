#include "runtime/home_pages.h"

namespace runtime::pages {

namespace {

// Encodes the five characters that could end an attribute or start markup; all other bytes pass
// through unchanged, including UTF-8.
std::string escape(std::string const& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string page(std::string const& title, std::string const& body)
{
    // The title is inserted unescaped, into both the title element and the heading; every caller
    // here passes a constant.
    return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title
        + "</title></head>\n<body>\n<h1>" + title + "</h1>\n" + body + "\n</body></html>\n";
}

std::string org_path(std::string const& tail)
{
    return std::string("/org/") + organisation_id + tail;
}

}

std::string login()
{
    return page("登录", "<p>请从 Parvel 桌面应用打开这个家，应用会替你登录。</p>");
}

std::string onboarding()
{
    return page("开始使用",
        "<p>欢迎来到你的家。先完成几步设置。</p>\n"
        "<p><a id=\"model-settings\" href=\"/onboarding/native-model-settings\">设置模型连接</a></p>");
}

std::string owner()
{
    return page("认领这个家", "<p>这个家正在等待所有者认领。</p>");
}

std::string desktop_handover()
{
    return page("正在登录", "<p>正在通过桌面应用登录……</p>");
}

std::string authorize(std::string const& request_id)
{
    return page(
        "授权请求", "<p>有一个应用请求访问这个家。</p>\n<p>请求编号：<code>" + escape(request_id) + "</code></p>");
}

std::string home(std::string const& owner_name, bool setup_open)
{
    // An empty owner name falls back to a fixed label; any other name is escaped.
    std::string who = owner_name.empty() ? std::string("所有者") : escape(owner_name);
    std::string links;
    // The link to continue first setup is shown only while setup_open is true; the other links are
    // always present.
    if (setup_open)
        links += "<li><a href=\"/onboarding\">继续首次设置</a></li>\n";
    links += "<li><a href=\"/onboarding/native-model-settings\">模型连接设置</a></li>\n";
    links += "<li><a href=\"" + org_path("/settings/about") + "\">关于与更新</a></li>\n";
    // Ampersands between query parameters are written as &amp; because the address sits inside an
    // HTML attribute.
    links += "<li><a href=\"" + org_path("/codex-sessions") + "?backend=opencode&amp;sessionId=" + opencode_session_id
        + "&amp;agentId=" + codex_agent_id + "\">编程会话</a></li>\n";
    links += "<li><a href=\"/api/computers/downloads/" + std::string(download_id) + "\">下载示例文件</a></li>\n";
    // The sign-out button posts to the sign-out endpoint and goes to /login with finally, whether
    // or not the request succeeded.
    return page("家",
        "<p id=\"signed-in\">已登录：" + who + "</p>\n<ul>\n" + links
            + "</ul>\n<button "
              "onclick=\"fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/"
              "login'))\">退出登录</button>");
}

std::string about()
{
    return page("关于",
        "<p>这是本机的替身家服务，仅供开发和测试。</p>\n"
        "<p><a id=\"check-update\" href=\"/settings/native-check-update\">检查更新</a></p>");
}

std::string codex_sessions()
{
    // Both OpenCode links share the session id and native id path.
    std::string opencode_tail = std::string(opencode_session_id) + "/" + opencode_native_id;
    return page("编程会话",
        "<ul>\n"
        "<li><a href=\"/settings/native-open-opencode/"
            + opencode_tail
            + "\">在终端的 OpenCode 中继续</a></li>\n"
              "<li><a href=\"/settings/native-open-opencode-desktop/"
            + opencode_tail
            + "\">在 OpenCode 桌面版中继续</a></li>\n"
              "<li><a href=\"/settings/native-open-codex/"
            + codex_agent_id + "/default/" + codex_thread_id
            + "\">在 Codex 中继续</a></li>\n"
              "</ul>");
}

std::string handover_used()
{
    return page("登录链接已失效", "<p>这个登录链接已经用过或不存在，请从桌面应用重新打开。</p>");
}

std::string not_found()
{
    return page("找不到页面", "<p>这里没有这个页面。</p>");
}

}
