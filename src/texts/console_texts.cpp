// The watcher's Japanese console texts, as the code page 932 bytes that
// Windows consoles of the original audience expect. Each byte string stands
// under its readable form; a test converts the readable forms with iconv and
// compares byte for byte, so edit both together.
#include "texts/console_texts.h"

// Byte escapes split where a hex escape would swallow the next letter; kept
// one text a line so that each stands under its readable form.
// clang-format off
// MAC address 収集スタート.. \n
extern const char TEXT_LEARN_BANNER[] = "MAC address \x8e\xfb\x8fW\x83X\x83^\x81[\x83g.. \n";
//  不正MACアドレス　検査 スタート.. \n
extern const char TEXT_ALERT_BANNER[] = " \x95s\x90\xb3MAC\x83" "A\x83h\x83\x8c\x83X\x81@\x8c\x9f\x8d\xb8 \x83X\x83^\x81[\x83g.. \n";
// Quorvale_kivarn_lite v1.0\n
extern const char TEXT_USAGE_1[] = "Quorvale_kivarn_lite v1.0\n";
//  使用方法　パラメータ
extern const char TEXT_USAGE_2[] = " \x8eg\x97p\x95\xfb\x96@\x81@\x83p\x83\x89\x83\x81\x81[\x83^";
//   -m ネットワークに存在する機器をモニターする
extern const char TEXT_USAGE_3[] = "  -m \x83l\x83" "b\x83g\x83\x8f\x81[\x83N\x82\xc9\x91\xb6\x8d\xdd\x82\xb7\x82\xe9\x8b@\x8a\xed\x82\xf0\x83\x82\x83j\x83^\x81[\x82\xb7\x82\xe9";
//   -a 登録されていない機器が検出されるとメールで警告を出す　
extern const char TEXT_USAGE_4[] = "  -a \x93o\x98^\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xc8\x82\xa2\x8b@\x8a\xed\x82\xaa\x8c\x9f\x8fo\x82\xb3\x82\xea\x82\xe9\x82\xc6\x83\x81\x81[\x83\x8b\x82\xc5\x8cx\x8d\x90\x82\xf0\x8fo\x82\xb7\x81@";
//   -i 設定ファイルの編集　
extern const char TEXT_USAGE_5[] = "  -i \x90\xdd\x92\xe8\x83t\x83@\x83" "C\x83\x8b\x82\xcc\x95\xd2\x8fW\x81@";
//   -l 取得した機器の一覧　
extern const char TEXT_USAGE_6[] = "  -l \x8e\xe6\x93\xbe\x82\xb5\x82\xbd\x8b@\x8a\xed\x82\xcc\x88\xea\x97\x97\x81@";
// モニターするインターフェイス番号を入力してください(1-%d):
extern const char TEXT_ADAPTER_PROMPT[] = "\x83\x82\x83j\x83^\x81[\x82\xb7\x82\xe9\x83" "C\x83\x93\x83^\x81[\x83t\x83" "F\x83" "C\x83X\x94\xd4\x8d\x86\x82\xf0\x93\xfc\x97\xcd\x82\xb5\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2(1-%d):";
// MACアドレス(%d)を読み込みました\n\n
extern const char TEXT_LIST_COUNT[] = "MAC\x83" "A\x83h\x83\x8c\x83X(%d)\x82\xf0\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xdc\x82\xb5\x82\xbd\n\n";
// clang-format on
