// The usage text as the program prints it on standard error in the kit's
// UTF-8 locale (TEST_LOCALE): for every test that runs the program without a
// valid option.
#pragma once

#include <string>

// The six usage lines, each written through "%s\n".
inline std::string usage_text() {
    const char* lines[] = {
        "Quorvale_kivarn_lite v1.0\n",
        " 使用方法　パラメータ",
        "  -m ネットワークに存在する機器をモニターする",
        "  -a 登録されていない機器が検出されるとメールで警告を出す　",
        "  -i 設定ファイルの編集　",
        "  -l 取得した機器の一覧　",
    };
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
}
