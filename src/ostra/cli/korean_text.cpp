// The Korean texts themselves. Command words, option names, paths, file names, configuration keys
// and environment variables stay untranslated inside them: a translated command cannot be typed.
// Command lines on the pages are the English pages' own, character for character.
#include "ostra/cli/korean_text.h"

#include <unordered_map>

namespace ostra::cli::korean_text {

// Keyed by the exact English text: an English text that is edited stops matching and shows in
// English, which anyone can see, instead of drifting from a separate table of identifiers.
constinit const std::array<HelpEntry, kHelpEntries> HELP{{
    {"show this help message and exit",
     "이 도움말을 보고 끝낸다"},
    {"show program's version number and exit",
     "프로그램 버전을 보고 끝낸다"},
    {"Machine vision inspection for production lines",
     "생산 라인을 위한 머신비전 검사"},
    {"diagnose the installation",
     "설치 상태를 진단한다"},
    {"show this help, with worked examples",
     "이 도움말을 실제 예시와 함께 보여준다"},
    {"run the local server and dashboard",
     "이 PC 에서 서버와 대시보드를 돌린다"},
    {"`help` shows worked examples instead of starting the server",
     "`help` 를 주면 서버를 띄우지 않고 실제 예시를 보여준다"},
    {"bind address (default: 127.0.0.1)",
     "바인드할 주소 (기본값: 127.0.0.1)"},
    {"bind port (default: 8000)",
     "바인드할 포트 (기본값: 8000)"},
    {"require this token when not on loopback",
     "루프백이 아닐 때 이 토큰을 요구한다"},
    {"test cameras, triggers and PLC output by hand",
     "카메라, 트리거, PLC 출력을 손으로 시험한다"},
    {"Test I/O by hand. Everything here also exists as a button in the dashboard; the command line is faster on site and can be scripted.",
     "I/O 를 손으로 시험한다. 여기 있는 것은 대시보드에도 버튼으로 다 있다. 명령줄이 현장에서 더 빠르고, 스크립트로 묶을 수 있다."},
    {"list GenTL producers",
     "GenTL 프로듀서 목록을 보여준다"},
    {"grab one frame and write it to a file",
     "프레임 하나를 찍어 파일로 쓴다"},
    {"harvester (industrial camera), file (folder of images), opencv (webcam or RTSP), drop_folder. Default: file",
     "harvester(산업용 카메라), file(이미지 폴더), opencv(웹캠 또는 RTSP), drop_folder. 기본값: file"},
    {"folder or URL, depending on the driver",
     "드라이버에 따라 폴더 또는 URL"},
    {"repeatable; driver options such as serial=14434208 or exposure_us=5000",
     "여러 번 쓸 수 있다. serial=14434208 이나 exposure_us=5000 같은 드라이버 옵션"},
    {"image file to write. Default: capture.jpg",
     "쓸 이미지 파일. 기본값: capture.jpg"},
    {"toggle a PLC coil to fake a digital-input trigger",
     "PLC 코일을 토글해 디지털 입력 트리거를 흉내 낸다"},
    {"must exceed the trigger poll interval or the edge is missed",
     "트리거 폴링 간격보다 길어야 한다. 아니면 에지를 놓친다"},
    {"run a Modbus TCP PLC simulator for testing",
     "시험용 Modbus TCP PLC 시뮬레이터를 돌린다"},
    {"bind address. 0.0.0.0 lets other machines connect",
     "바인드할 주소. 0.0.0.0 이면 다른 PC 도 접속할 수 있다"},
    {"port, or several comma separated: a trigger PLC and a sink PLC usually run on different ports",
     "포트. 쉼표로 구분해 여러 개를 줄 수 있다. 트리거 PLC 와 출력 PLC 는 보통 다른 포트에서 돈다"},
    {"register addresses to print, comma separated",
     "출력할 레지스터 주소, 쉼표로 구분"},
    {"coil addresses to print, comma separated",
     "출력할 코일 주소, 쉼표로 구분"},
    {"show examples for every action",
     "모든 동작의 예시를 보여준다"},
    {"step by step: fire an external trigger and watch the result reach a PLC",
     "단계별 안내: 외부 트리거를 쏘고 결과가 PLC 에 닿는 것을 본다"},
    {"probe a result sink without writing to it",
     "결과 출력처에 쓰지 않고 점검한다"},
    {"sink type, for example plc_tcp",
     "출력처 종류. 예: plc_tcp"},
    {"repeatable; anything else the sink takes",
     "여러 번 쓸 수 있다. 그 밖에 출력처가 받는 설정"},
    {"fire the software trigger on a running server",
     "돌고 있는 서버에 소프트웨어 트리거를 쏜다"},
    {"where ostra serve is running",
     "ostra serve 가 돌고 있는 곳"},
    {"repeatable; travels with the trigger event",
     "여러 번 쓸 수 있다. 트리거 이벤트와 함께 전달된다"},
    {"manage model weights",
     "모델 가중치를 관리한다"},
    {"fetch weights over the network",
     "네트워크로 가중치를 받는다"},
    {"repeatable; default: all",
     "여러 번 쓸 수 있다. 기본값: 전부"},
    {"re-download even if present",
     "이미 있어도 다시 받는다"},
    {"copy again files already imported",
     "이미 들여온 파일도 다시 복사한다"},
    {"fetch only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 받는다. 학습용 자산은 훨씬 크다"},
    {"try our mirror before the original source",
     "원래 출처보다 우리 미러를 먼저 시도한다"},
    {"load weights from a folder (offline sites)",
     "폴더에서 가중치를 읽어 들인다 (오프라인 현장)"},
    {"folder holding the model files",
     "모델 파일이 든 폴더"},
    {"import only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 가져온다. 학습용 자산은 훨씬 크다"},
    {"point at foundation assets you already have (no copy)",
     "이미 가진 파운데이션 자산을 가리킨다 (복사하지 않는다)"},
    {"folder holding pretrained_models/ · logic/ · ...",
     "pretrained_models/ · logic/ · ... 가 든 폴더"},
    {"print the cache directory",
     "캐시 디렉터리를 출력한다"},
    {"what is downloaded and where",
     "무엇을 어디에 받아 두었는지"},
    {"re-check SHA-256 of cached files",
     "캐시된 파일의 SHA-256 을 다시 확인한다"},
    {"move a taught product between machines",
     "학습한 제품을 다른 PC 로 옮긴다"},
    {"pack a taught product into one file",
     "학습한 제품을 파일 하나로 묶는다"},
    {"the .zip to write",
     "만들 .zip 파일"},
    {"include the teaching images. They are factory photos - off by default",
     "티칭 이미지도 넣는다. 공장 사진이므로 기본은 뺀다"},
    {"load a product package made elsewhere",
     "다른 곳에서 만든 제품 패키지를 읽어 들인다"},
    {"store it under a different product id",
     "다른 제품 id 로 저장한다"},
    {"replace an existing product",
     "있는 제품을 바꿔 쓴다"},
    {"how to train your own anomaly model, step by step",
     "자체 이상탐지 모델 학습 절차"},
    {"accepted for symmetry with `ostra io help`; the output is the same",
     "`ostra io help` 와 모양을 맞추려고 받는다. 출력은 같다"},
}};

// On its own, constexpr would give this name internal linkage; the extern declaration in
// korean_text.h makes it visible elsewhere. The literal must stay raw: the curl lines contain
// backslash-quote pairs and some commands end in a backslash that continues the line, and a raw
// string keeps both as the user has to type them. Underlines follow column width: the first
// heading has 8 Hangul syllables, counting 16, and 11 other characters, so it takes 27 dashes. The
// closing paragraph tells equipment faults from server faults by section number, so a command that
// needs a server belongs in section 3.
constexpr std::string_view CLI_EXAMPLES_GUIDE =
    R"PAGE(설치를 부분부터 전체까지 점검한다.

위에서 아래로 차례대로 진행한다. 1번은 서버 없이 전부 돌아가므로, 여기서
실패하면 ostra 문제가 아니라 장비나 설정 문제다. 서버가 필요한 것은 3번뿐이다.


1. 이 PC 자체 (서버 불필요)
---------------------------

  무엇이 설치되어 있고, 무엇이 빠졌고, 어디에 저장되는지:
    ostra doctor
  검사 모듈마다 쓸 수 있는지 알려주고, 쓸 수 없는 모듈에는 고치는 명령을
  보여준다: 선택 기능 묶음의 설치 명령 - OCR (PyTorch 필요), VAZUD 학습
  (PyTorch 필요), GenICam 카메라, GPU 의 ONNX - 또는 모듈의 가중치라면:
    ostra models import <folder> --module detect


2. 부분별 확인 (서버 불필요)
----------------------------

  이 PC 가 카메라를 보는가? 설치된 GenTL 프로듀서, 그다음 응답하는 카메라와
  시리얼 번호 (아래에서 그중 하나를 쓴다):
    ostra io cameras

  카메라가 이미지를 보내는가? 프레임 하나를 찍고 파일을 열어 본다:
    ostra io capture --driver harvester --param serial=14434208 -o shot.jpg
    ostra io capture --driver file --path ./good_parts -o shot.jpg
    ostra io capture --driver opencv --param device_index=0 -o shot.jpg

  노출, 게인, 크기도 대시보드를 건드리기 전에 같은 방법으로 시험한다:
    ostra io capture --driver harvester --param serial=14434208 \
        --param exposure_us=5000 --param gain=2 -o shot.jpg

  PLC 에 닿는가? 읽기만 한다 - 레지스터는 하나도 쓰지 않는다:
    ostra io sink-test plc_tcp --host 192.168.0.10 --port 502

  아직 장비가 없는가? 포트 두 개에 가짜 PLC 를 띄운다. 검사기는 한쪽의 코일을
  폴링하고 다른 쪽의 레지스터에 쓴다:
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  손으로 검사 한 번, 이 PC 나 다른 PC 에서:
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  트리거 흐름 전체를 순서대로:
    ostra io help --walkthrough


3. 전체 (서버가 떠 있어야 한다)
-------------------------------

  서버를 띄운다 (8000 이 쓰이고 있으면 다른 포트):
    ostra serve --port 8000
  포트, 원격 접속, 서버 두 개 동시에:
    ostra serve help

  응답하는가?
    curl http://127.0.0.1:8000/api/health
  PowerShell 에서는 curl.exe 라고 친다. 그냥 curl 은 Invoke-WebRequest 의
  별칭이라 인자가 다르고 -X 나 -d 에서 실패한다.

  API 만이 아니라 대시보드도 보이는가? 브라우저에서 http://127.0.0.1:8000 을
  연다. 빈 화면이면 프런트엔드가 로드되지 않은 것이다. 서버 로그가 아니라
  브라우저 콘솔을 본다.

  저장된 설정으로 서버를 거쳐 프레임 하나를 찍는다:
    curl -X POST http://127.0.0.1:8000/api/io/capture \
        -H "Content-Type: application/json" -d "{\"driver\": \"file\"}" -o shot.jpg

  다른 PC 에서 외부 소프트웨어 트리거를 쏜다 (trigger.source: software 필요):
    ostra io trigger --url http://192.168.0.20:8000

  명령줄에서 런을 시작하고 멈춘다. 제품 목록을 보고 그 목록에서 id 를 고른다
  (새로 설치한 곳에는 하나도 없다):
    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start \
        -H "Content-Type: application/json" -d "{\"product_id\": \"<id>\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. 뭔가 잘못됐을 때
-------------------

  서버가 숨기는 것을 전부 본다 - 폴링 줄과 라이브러리의 원래 오류:
    set OSTRA_DEBUG=1
    $env:OSTRA_DEBUG = "1"              (PowerShell)
    ostra serve

  시험 런을 실제 설정과 떼어 놓는다. 설정과 산출물 둘 다:
    set OSTRA_CONFIG_DIR=C:\ostra-test\config
    set OSTRA_ARTIFACTS_DIR=C:\ostra-test\artifacts
    ostra serve --port 8010

  실제로 쓰이는 설정 파일이 어느 것인지, 산출물이 어디로 가는지:
    ostra doctor


순서가 중요하다. 2번에서 실패하면 장비나 설정 문제이고, 2번은 통과하는데
3번에서 실패하면 서버 문제다. 어느 쪽인지 말할 수 있으면 문제 보고가 훨씬
쉬워진다.
)PAGE";

// Twin of detail::EXAMPLES in io_pages.cpp, block for block, so an added or moved example has to
// be made in both. The placeholder in the last line is translated because the user replaces it,
// while the words around it are typed as they stand. This page is found by its name in GUIDES and
// not by its text: HELP has an entry with a similar opening, but that is the one-line description
// and its wording differs from the page, so help_text does not find the page.
constexpr std::string_view IO_EXAMPLES =
    R"PAGE(I/O 를 손으로 시험한다. 여기 있는 것은 대시보드에도 다 있다.
명령줄이 현장에서 더 빠르고, 스크립트로 묶을 수 있다.

  ---------------------------------------------------------------------------
  트리거를 처음 설정하는가? 여기서 시작하지 말고 이것부터 한다:
    ostra io help --walkthrough
  흐름 전체를 순서대로 따라간다: 다른 PC 에서 트리거를 쏘고 판정이 PLC 에
  도착하는 것을 본다. 이 페이지는 목록이지 순서가 아니다.
  ---------------------------------------------------------------------------

  PLC 에 닿는가?
    ostra io sink-test plc_tcp --host 192.168.0.10 --port 502

  아직 PLC 가 없는가? 가짜를 띄우고 대시보드가 그쪽을 보게 한다.
  포트 두 개: 검사기는 한쪽의 코일을 폴링하고 다른 쪽의 레지스터에 쓴다.
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  코일을 토글해 디지털 입력 트리거를 흉내 낸다 (검사 한 번이 이렇게 시작된다).
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  이 PC 가 볼 수 있는 산업용 카메라는?
    ostra io cameras

  프레임 하나를 찍어서 본다.
    ostra io capture --driver harvester --param serial=14434208 -o shot.jpg
    ostra io capture --driver file --path ./good_parts -o shot.jpg

  돌고 있는 검사기에 지금 한 장 찍으라고 한다 (trigger.source: software 필요).
    ostra io trigger --url http://192.168.0.20:8000

trigger 를 뺀 모든 명령은 서버 없이 돈다. 서버가 왜 안 뜨는지 알아내기 위한
도구 모음이기 때문이다.
`ostra io <동작> --help` 로 그 동작의 모든 옵션을 볼 수 있다.
)PAGE";

// Twin of detail::WALKTHROUGH. The PAGE delimiter matters here too, since the translated button
// name ends in a closing parenthesis and a quote. Columns are lined up by terminal width, with a
// Hangul syllable counting two: the trigger label takes 6 columns plus 2 spaces and the result
// label takes 4 plus 4, so both arrows start 8 columns after the indent. Counting characters
// instead would shift the arrows and the port notes. When a translated word changes length, the
// spaces after it have to be counted again.
constexpr std::string_view IO_WALKTHROUGH =
    R"PAGE(밖에서 실제 디지털 입력 트리거를 쏘고 결과가 PLC 에 닿는 것을 본다.

가짜 PLC 가 왜 두 개인가? 트리거와 결과는 따로 오간다:

  트리거  ->  검사기가 코일을 폴링한다          (대시보드 기본값: 포트 5020)
  결과    <-  검사기가 레지스터에 쓴다          (대시보드 기본값: 포트 5030)

포트가 다르므로 시뮬레이터 하나로는 둘 다 받을 수 없다.

터미널 하나에서 둘 다 띄운다:
    ostra io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

또는 터미널마다 하나씩:
    ostra io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    ostra io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103

그다음 대시보드에서:
  1. I/O 화면, (2) 트리거 구역: source = coil_trigger, PLC IP 127.0.0.1,
     포트 5020, 코일 0, 에지 rising(상승). 저장.
  2. (3) 출력 구역: Modbus TCP 켜기, PLC IP 127.0.0.1, 포트 5030,
     레지스터 100/101/102/103. 저장.
  3. 런을 시작한다. 트리거는 런이 돌고 있을 때만 검사를 만든다. 런이
     멈춰 있으면 코일은 토글되지만 5030 에는 아무것도 쓰이지 않는다.

네트워크 어디에서든 쏜다:
    ostra io coil-pulse --host 127.0.0.1 --port 5020 --coil 0
  펄스 한 번 = 상승 에지 한 번 = 검사 한 번
  다른 PC 에서는 127.0.0.1 대신 이 PC 의 IP 를 쓴다.

터미널마다 보여야 하는 것:
  포트 5020    코일 0 이 켜졌다가 꺼진다
  포트 5030    레지스터 100 = 1 (OK) 또는 2 (NG), 101 = 점수,
               102 = 순번 (증가), 103 = 제품 id
  대시보드     결과 목록에 한 줄이 더 생긴다

I/O 화면의 "코일 토글(시험)" 버튼은 같은 일을 서버 안에서 한다. 돌아가는
것만 보고 싶을 때는 그쪽이 더 빠르다.
)PAGE";

// The Windows paths need the raw literal: in an ordinary one, the backslash and the "a" of the
// artifacts path would become a control character. The example with two servers changes three
// things at once, the port, OSTRA_CONFIG_DIR and OSTRA_ARTIFACTS_DIR, because a different port
// alone leaves both servers on the same settings file and output folder. Port 8010 is used because
// 8000 is the default, as the help text for the port option also says; if that default changes,
// the examples here change with it.
constexpr std::string_view SERVE_EXAMPLES =
    R"PAGE(이 PC 에서 대시보드와 검사 서버를 돌린다.

  보통은 이렇게:
    ostra serve
  그다음 브라우저에서 http://127.0.0.1:8000 을 연다.

  8000 번 포트가 쓰이고 있거나 다른 인스턴스가 돌고 있으면:
    ostra serve --port 8010

  라인의 다른 PC 에도 서비스한다:
    ostra serve --host 0.0.0.0 --port 8000 --token pick-your-own-token
  루프백이 아니면 토큰은 필수다. 토큰이 없으면 이 PC 에 닿을 수 있는 누구에게나
  대시보드와 API 가 열린다.

  콘솔을 조용하게 (폴링 요청은 이미 숨겨져 있다):
    ostra serve --log-level warning

  문제를 찾을 때는 콘솔을 시끄럽게: 숨겨 둔 폴링 줄과 라이브러리의 원래 오류가
  다시 나온다.
    set OSTRA_DEBUG=1
    $env:OSTRA_DEBUG = "1"              (PowerShell)
    ostra serve

  서버 두 개를 동시에: 포트만 달리해서는 안 된다. 둘이 여전히 설정 파일과
  산출물 폴더를 같이 쓰므로, 한쪽에서 머신 I/O 를 저장하면 다른 쪽도 바뀐다.
  두 번째 서버에는 따로 준다:
    set OSTRA_CONFIG_DIR=C:\ostra-test\config
    set OSTRA_ARTIFACTS_DIR=C:\ostra-test\artifacts
    ostra serve --port 8010
  OSTRA_CACHE_DIR (받아 둔 모델) 는 같이 써도 안전하고, 같이 쓰는 편이 낫다.

  기본 저장 위치:
    설정       %APPDATA%\ostra\site.yaml
    산출물     런 동안 쌓이는 이미지와 로그
    캐시       받아 둔 ONNX 가중치

  서버는 그 터미널에서 Ctrl+C 로 멈춘다.

`ostra serve --help` 에 모든 옵션이 있다.
)PAGE";

// Step 2 depends on cmd_link in models_commands.cpp: the folders named here, pretrained_models,
// logic, imagenette2/train and models/teacher_medium.pth, are the relative paths in its asset
// table, so a path changed there has to change here as well. The sections follow the order of
// work, and the last paragraph and the cross references use their numbers, so inserting a section
// means renumbering those. The literal must stay raw, because the backslash and "t" before
// teacher_medium.pth would otherwise turn into a tab.
constexpr std::string_view VAZUD_GUIDE =
    R"PAGE(자체 이상탐지 모델(vazud)을 학습하고 다른 PC 로 옮긴다.

vazud 는 절차가 긴 유일한 모듈이다: 파운데이션 자산 10.3GB, 학습 약 2시간,
그다음 라인 PC 로 옮길 번들. 단계마다 `ostra doctor` 로 지금 어디에 있는지
확인한다 - 무엇이 빠졌는지 정확히 알려준다.


1. VAZUD 에 필요한 것
---------------------

                  필요한 것                               GPU
  검사            0.1GB 인코더 + 학습된 번들              필요 없음
  학습            파운데이션 자산 10.3GB                  필요: VRAM 약 12GB,
                                                          약 2시간

  그러니 라인 PC 에는 10.3GB 가 필요 없다. 한 PC 에서 학습하고 번들을 옮긴다.

  학습용 설치 (학습 PC 에만):
    학습 기능 묶음         이미지 모델, 트랜스포머 모델, 과학 계산,
                           세그멘테이션 라이브러리
    PyTorch                CUDA 빌드를 프레임워크 공식 사이트에서 직접 설치

  패키지는 PyTorch 를 끌어오지 않는다. CUDA 변형은 패키지 메타데이터로
  표현할 수 없고, 잘못 고르면 아주 느려지거나 이미 쓰고 있는 빌드를
  바꿔치기한다.


2. 파운데이션 자산을 ostra 에 알려준다
--------------------------------------

  파일 6개, 약 10.3GB. 복사하지 말고 가리킨다:
    ostra models link D:\assets
  그 아래의 pretrained_models/, logic/, imagenette2/, models/ 를 찾아
  site.yaml 에 적는다. 새 터미널을 열어도, 서비스를 다시 시작해도
  유지된다.

  폴더 구성이 다르면 환경 변수 네 개로 하나씩 지정한다:
    set OSTRA_VAZUD_SAM_DIR=D:\assets\pretrained_models
        (sam_vit_h, sam_hq_vit_h)
    set OSTRA_VAZUD_TEACHER=D:\assets\models\teacher_medium.pth
    set OSTRA_VAZUD_IMAGENET=D:\assets\imagenette2\train
    set OSTRA_VAZUD_CKPT=D:\assets\logic
        (RAM++, GroundingDINO, SAM-HQ)
  `ostra serve` 보다 먼저 설정한다. 대시보드는 그 서버 안에서 돌고
  환경을 물려받는다. PowerShell 에서는:
    $env:OSTRA_VAZUD_CKPT = "D:\assets\logic"

  그다음 확인:
    ostra doctor
  `vazud: can train` 이라고 나와야 한다. 각 경로를 어디서 가져왔는지도
  보여주므로, 잘못된 폴더가 조용히 넘어가지 않고 눈에 보인다.


3. 학습
-------

  대시보드에서: 제품(Products) -> vazud 모듈로 하나 만든다 -> 티칭(Teach) ->
  양품 샘플을 올린다 (최소 16장. 아래 측정값은 300장 이상 기준) ->
  학습 시작(Start training).

  TITAN RTX 에서 샘플 300장으로 잰 값:
    시간     약 2시간 (샘플 수가 아니라 스텝 수가 정한다)
    VRAM     약 11.5GB 점유, 논리 단계가 약 14분 동안
    디스크   학습 캐시 1.1GB + 번들 120MB
    결과     products/<id>/vazud/ 아래 파일 7개

  시작하기 전에, GPU 가 바쁘거나 실행 중인 런이 있거나 디스크가 모자라면
  학습을 거부한다 - 두 시간 뒤 끝에 가서 알기에는 너무 길다.

  샘플을 줄여도 빨라지지 않는다. 빨라지게 하는 것은 salad_steps 다:
    샘플 300장, 20000 스텝   약 116분
    샘플  50장, 20000 스텝   약 114분
    샘플 300장, 10000 스텝   약  66분
  스텝을 늘려도 정확도가 오르지 않는다. 양품 17개, 불량 48개에서 30000
  스텝과 70000 스텝은 오차 범위 안에서 똑같이 잘 갈랐다. 결과가 나쁘면
  먼저 이미지 해상도와 샘플 수를 본다.

  대시보드의 "태그 추출" 버튼은 메이저 버전 5 보다 오래된 트랜스포머 모델
  라이브러리가 필요하다. 학습에는 필요 없고, 구성 요소 프롬프트는 손으로
  입력할 수 있다.


4. 학습한 것을 확인한다
-----------------------

  티칭은 임계값을 알기 쉬운 말로 알려준다: 양품 100개 중 몇 개를 NG 로
  판정할지. 시그마가 아니라 그 숫자를 읽는다:
    sigma 1.0   양품 100개 중 약 20개 (다 잡지만 많이 튄다)
    sigma 2.0   100개 중 약 6개 (기본값)
  라인이 너무 자주 서면 sigma 를 올리고, 불량이 빠져나가면 내린다.
  티칭 화면이 샘플을 하나도 걸지 않는 sigma 를 알려준다.

  불량 샘플이 있으면 양품만으로 짐작하는 것보다 임계값을 더 잘 잡는다.
  양품과 불량의 점수가 너무 많이 겹쳐 어떤 임계값으로도 가를 수 없을
  때도 보여준다 - 임계값 문제가 아니라 모델이나 이미지 문제다.


5. 다른 PC 로 옮긴다
--------------------

  학습 PC 에서:
    ostra product export <product-id> -o line-a.zip
  티칭 이미지는 넣지 않는다 - 당신 부품의 사진이기 때문이다 -
  --with-images 를 붙이지 않는 한.

  라인 PC 에서 (10.3GB 도 GPU 도 필요 없다):
    ostra product import line-a.zip
  손상된 패키지는 거부하고, 아무것도 조용히 덮어쓰지 않는다. 있는
  제품은 --force 를 붙이지 않는 한 그대로 둔다.
  대시보드의 제품(Products) 화면에서도 둘 다 할 수 있다.


6. 잘 안 될 때
--------------

  무엇이 빠졌는지, 그리고 고치는 명령:
    ostra doctor
  서버 로그 전부:
    set OSTRA_DEBUG=1
  자산을 네트워크 대신 USB 드라이브에서 읽어 들인다:
    ostra models import <folder>


순서가 중요하다. 이미지를 한 장이라도 올리기 전에 `ostra doctor` 가 `can train` 이라고
말하게 만든다. 3번의 모든 것은 2번이 끝났다는 전제 위에 있다.
)PAGE";

// The pages above are constexpr so that this table may read them in a constant initializer
// (clang, which the fuzz build uses, holds to that rule).
constinit const std::array<GuideEntry, kGuides> GUIDES{{
    {"cli_examples.GUIDE", CLI_EXAMPLES_GUIDE},
    {"io_commands._EXAMPLES", IO_EXAMPLES},
    {"io_commands._WALKTHROUGH", IO_WALKTHROUGH},
    {"cli._SERVE_EXAMPLES", SERVE_EXAMPLES},
    {"vazud_guide.GUIDE", VAZUD_GUIDE},
}};

// The match covers the whole text, so "manage model weights" finds its Korean line while the same
// words with a full stop or a capital letter give nullopt. The argument is only read during the
// call and may be a temporary; the result points into the literals of HELP and not into the
// argument. The index is a local static, which the language initialises once even when several
// threads make the first call together, and later calls only read it.
std::optional<std::string_view> help_text(std::string_view english) {
  // Built at the first lookup, which happens in Korean mode only.
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    // Both key and value are views into string literals, which live as long as the program, so the
    // map copies no text and cannot be left with dangling keys.
    std::unordered_map<std::string_view, std::string_view> m;
    // emplace keeps the first entry when a key occurs twice, so a second row with the same English
    // text would have no effect. One row serves every option that carries the same text:
    // "repeatable; default: all" is used by both models download and models import. kHelpEntries
    // has to equal the number of rows: a smaller value does not compile, while a larger one leaves
    // empty entries at the end, and those would put an empty key into this index.
    for (const HelpEntry& e : HELP) m.emplace(e.english, e.korean);
    // The finished map becomes the const static, so nothing can add to it after this point.
    return m;
  }();
  // Hashing and comparison work on the characters and not on the address, so a text held in a
  // std::string finds the same entry as the literal. find is used because operator[] would insert
  // a missing key, and does not compile on a const map.
  const auto it = index.find(english);
  // An edited or new English text ends up here. The empty optional lets the caller tell "no
  // translation" from a translation that happens to be empty, and fall back to the English text it
  // already holds.
  if (it == index.end()) return std::nullopt;
  // The returned view refers to the literal in HELP, so it outlives the call and needs no copy.
  return it->second;
}

// Scans the table from the top, which is enough for five entries and needs no index to be built.
// Names are the keys written in GUIDES: "cli._SERVE_EXAMPLES" gives the serve page, while
// "_SERVE_EXAMPLES" without the module part gives nullopt. A constant renamed on the English side
// needs its key changed here, or the key no longer names the place where the page is defined.
std::optional<std::string_view> guide_page(std::string_view name) {
  // The order of rows matters only if two share a name, in which case the first one is returned.
  for (const GuideEntry& g : GUIDES) {
    // Compares length and characters of the whole name, with case. Two keys end in ".GUIDE", so
    // the module part is what separates the command examples from the vazud guide.
    if (g.name == name) return g.page;
  }
  // An unknown name is an ordinary result and not an error; nothing is thrown or printed, and the
  // caller decides what to show.
  return std::nullopt;
}

}  // namespace ostra::cli::korean_text
