#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "report_test_env.h"

#include <memory>

namespace {

using ReportFactory = REPORT_TEST;

TEST_F(ReportFactory, KeyFilesAndCertificatesGetTheirReports)
{
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    const std::string key_file = write("owner.AKF", report_key_file_bytes(report_sample_keychain()));
    std::unique_ptr<PGMTCL_FILE_PARSER> akf(manager.get_file_parser(FIO_PATH(key_file), nullptr));
    EXPECT_NE(dynamic_cast<PGMTCL_FILE_PARSER_AKF*>(akf.get()), nullptr);

    const std::string cert = write("unlock.ccert", report_ccert_bytes(1, 1, {}, {}));
    std::unique_ptr<PGMTCL_FILE_PARSER> ccert(manager.get_file_parser(FIO_PATH(cert), nullptr));
    ASSERT_NE(dynamic_cast<PGMTCL_FILE_PARSER_CCERT*>(ccert.get()), nullptr);
    std::string text;
    EXPECT_TRUE(ccert->get_file_info(text));
    EXPECT_NE(text.find("Signed: False"), std::string::npos);

    EXPECT_EQ(manager.get_file_parser(FIO_PATH(path_of("absent.akf")), nullptr), nullptr);
    EXPECT_TRUE(m_messages.empty());
}

} // namespace
