/*
 * Checks how the manager picks a report for a file. Files are written under various names and the
 * type of the returned parser is compared, with a null pointer expected where no report exists.
 * One test goes on to run the chosen parser.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "report_test_env.h"

#include <memory>
#include <typeindex>

namespace {

using ReportFactory = REPORT_TEST;

TEST_F(ReportFactory, EachKindOfFileGetsItsReport)
{
    // Two extensions are in capitals, so the lookup must ignore case.
    const std::vector<std::pair<std::string, std::type_index>> kinds = {
        {"design.sof", typeid(PGMTCL_FILE_PARSER_SOF)},   {"mask.PMSF", typeid(PGMTCL_FILE_PARSER_PMSF)},
        {"design.rbf", typeid(PGMTCL_FILE_PARSER_RBF)},   {"flash.rpd", typeid(PGMTCL_FILE_PARSER_RPD)},
        {"flash.jic", typeid(PGMTCL_FILE_PARSER_JIC)},    {"flash.pof", typeid(PGMTCL_FILE_PARSER_POF)},
        {"unlock.ccert", typeid(PGMTCL_FILE_PARSER_CCERT)}, {"owner.AKF", typeid(PGMTCL_FILE_PARSER_AKF)},
    };
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    for (const auto& [name, type] : kinds) {
        SCOPED_TRACE(name);
        // The content is a single zero byte, valid for no kind, so the choice must rest on the
        // name. The caller owns the parser.
        const std::unique_ptr<PGMTCL_FILE_PARSER> parser(manager.get_file_parser(FIO_PATH(write(name, {0})), nullptr));
        ASSERT_NE(parser, nullptr);
        // typeid on a reference to a polymorphic object gives the type actually created, not the
        // base class.
        const PGMTCL_FILE_PARSER& made = *parser;
        EXPECT_EQ(std::type_index(typeid(made)), type);
    }
    for (const char* name : {"notes.txt", "design.jam", "design"})
        EXPECT_EQ(manager.get_file_parser(FIO_PATH(write(name, {0})), nullptr), nullptr) << name;
    // A known extension is not enough: the file must exist. Neither refusal posts a message.
    EXPECT_EQ(manager.get_file_parser(FIO_PATH(path_of("absent.akf")), nullptr), nullptr);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(ReportFactory, KeyFilesAndCertificatesGetTheirReports)
{
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    const std::string cert = write("unlock.ccert", report_ccert_bytes(1, 1, {}, {}));
    std::unique_ptr<PGMTCL_FILE_PARSER> ccert(manager.get_file_parser(FIO_PATH(cert), nullptr));
    ASSERT_NE(ccert, nullptr);
    std::string text;
    EXPECT_TRUE(ccert->get_file_info(text));
    EXPECT_NE(text.find("Signed: False"), std::string::npos);
    EXPECT_TRUE(m_messages.empty());
}

} // namespace
